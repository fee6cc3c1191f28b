// glimsel-web through the client on a real display (run inside the Xvfb desktop):
// a local page of known colours, its frame and preview, load errors, the command line.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import sharp from "sharp";
import { GlimselError, web } from "../dist/index.js";

const PAGE = `<!doctype html><title>Known colours</title>
<style>html,body{margin:0;height:100%}#l{position:fixed;left:0;top:0;width:50%;height:100%;background:#ff0000}
#r{position:fixed;right:0;top:0;width:50%;height:100%;background:#0000ff}</style><div id=l></div><div id=r></div>`;

let server;
let base;
before(async () => {
  server = createServer((req, res) => {
    if (req.url === "/colours") {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(PAGE);
    } else {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("nothing here");
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => server.close());

const px = (f, x, y) => [...f.bytes.subarray((y * f.width + x) * 4, (y * f.width + x) * 4 + 4)];

test("a page of known colours: frame bytes, preview, script values, load errors", async () => {
  const page = await web.open({ width: 400, height: 400 });
  try {
    await page.load(`${base}/colours`);
    assert.equal(await page.eval("document.title"), "Known colours");
    assert.equal(await page.eval("undefined"), null);
    // Several scripts at once: each answer goes to its own call.
    const slow = page.eval("new Promise(r => setTimeout(() => r('slow'), 400))");
    const fast = page.eval("[1, 2, 3].length");
    assert.deepEqual(await Promise.all([slow, fast]), ["slow", 3]);
    await assert.rejects(page.eval("(() => { throw new Error('boom') })()"), (e) => e instanceof GlimselError && /boom/.test(e.message));

    const f = await page.frame();
    assert.equal(f.width, 800);
    assert.equal(f.height, 800);
    assert.equal(f.bytes.length, 800 * 800 * 4);
    // blue, green, red, alpha: red on the left half, blue on the right, up to the middle column
    assert.deepEqual(px(f, 0, 0), [0, 0, 255, 255]);
    assert.deepEqual(px(f, 399, 799), [0, 0, 255, 255]);
    assert.deepEqual(px(f, 400, 0), [255, 0, 0, 255]);
    assert.deepEqual(px(f, 799, 799), [255, 0, 0, 255]);
    const [f1, f2] = await Promise.all([page.frame(), page.frame()]);
    assert.deepEqual(f1.bytes, f.bytes);
    assert.deepEqual(f2.bytes, f.bytes);

    const png = await web.framePng(f);
    const { data, info } = await sharp(png).raw().toBuffer({ resolveWithObject: true });
    assert.deepEqual([info.width, info.height], [800, 800]);
    assert.deepEqual([...data.subarray(0, 4)], [255, 0, 0, 255]);

    const jpeg = await page.preview();
    const meta = await sharp(jpeg).metadata();
    assert.deepEqual([meta.format, meta.width, meta.height], ["jpeg", 720, 720]);

    await assert.rejects(page.load(`${base}/missing`), { message: "The website returned HTTP 404." });
    await assert.rejects(page.load("file:///etc/passwd"), { message: "Choose an HTTP or HTTPS website." });
    await page.load("about:blank");
  } finally {
    assert.equal(await page.close(), 0);
  }
});

test("open refuses an unsupported viewport before it starts the helper", async () => {
  await assert.rejects(web.open({ width: 319, height: 400 }), (e) => e.code === "argument" && e.message.startsWith("The viewport 319 x 400 is not supported"));
});

test("a web helper killed mid-load: the load fails at once with a clear error", async () => {
  const page = await web.open({ width: 320, height: 400 });
  const stalled = createServer(() => {}); // never answers
  await new Promise((r) => stalled.listen(0, "127.0.0.1", r));
  try {
    const load = page.load(`http://127.0.0.1:${stalled.address().port}/`);
    setTimeout(() => process.kill(page.pid, "SIGKILL"), 500);
    await assert.rejects(load, (e) => e.code === "exited" && /glimsel-web ended while a page command was under way \(exit status 137\)/.test(e.message));
    await assert.rejects(page.frame(), { code: "exited" });
  } finally {
    stalled.closeAllConnections();
    stalled.close();
    await page.close();
  }
});

test("glimsel web saves the page as PNG and its preview", async () => {
  const dir = mkdtempSync(join(tmpdir(), "glimsel-web-cli-"));
  const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));
  const out = join(dir, "page.png");
  const { stdout, stderr } = await promisify(execFile)(process.execPath, [cli, "web", `${base}/colours`, out, "--width", "320", "--height", "400", "--preview", join(dir, "p.jpg"), "--json"]);
  assert.deepEqual(JSON.parse(stdout), { ok: true, path: out, width: 640, height: 800, preview: join(dir, "p.jpg") });
  assert.match(stderr, /^glimsel: loading http:\/\/127\.0\.0\.1:\d+\/colours$/m);
  const { data, info } = await sharp(readFileSync(out)).raw().toBuffer({ resolveWithObject: true });
  assert.deepEqual([info.width, info.height], [640, 800]);
  assert.deepEqual([...data.subarray((400 * 640 + 10) * 4, (400 * 640 + 10) * 4 + 3)], [255, 0, 0]);
  assert.deepEqual([...data.subarray((400 * 640 + 630) * 4, (400 * 640 + 630) * 4 + 3)], [0, 0, 255]);
  assert.equal((await sharp(readFileSync(join(dir, "p.jpg"))).metadata()).width, 720);
  const bad = await promisify(execFile)(process.execPath, [cli, "web", `${base}/missing`, out]).catch((e) => e);
  assert.equal(bad.code, 1);
  assert.match(bad.stderr, /^glimsel: The website returned HTTP 404\.$/m);
});
