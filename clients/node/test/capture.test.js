// glimsel-capture through the client on the portal desktop (sway headless,
// PipeWire, the desktop portal; run inside tests/harness/run.py portal).
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import sharp from "sharp";
import { capture } from "../dist/index.js";

const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "glimsel-capture-test-"));
const [W, H] = (process.env.GLIMSEL_DESKTOP_SIZE ?? "640x480").split("x").map(Number);
// The portal's screenshot backend always writes one file: every stack's screenshots take this lock.
const LOCK = "/tmp/glimsel-portal-screenshot.lock";

let painter;
before(() => {
  // Frames flow only while the screen changes.
  let i = 0;
  const colours = ["#cc3366", "#33cc66"];
  painter = setInterval(() => execFile("swaymsg", ["-q", "output", "*", "bg", colours[i++ % 2], "solid_color"], () => {}), 100);
});
after(() => clearInterval(painter));

/** Waits until the encoder has created its file: it starts slowly on a busy machine. */
async function encoding(file) {
  for (let i = 0; i < 600 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(existsSync(file), `the encoder did not create ${file} within a minute`);
}

const probe = (file) => {
  const out = execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames,width,height,codec_name", "-of", "json", file], { encoding: "utf8" });
  const s = JSON.parse(out).streams[0];
  return { codec: s.codec_name, width: s.width, height: s.height, frames: Number(s.nb_read_frames) };
};

/** Runs fn while holding the portal's screenshot lock (through flock(1)). */
async function withScreenshotLock(fn) {
  const holder = spawn("flock", ["-w", "120", LOCK, "sh", "-c", "echo locked; read _"], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    holder.stdout.once("data", resolve);
    holder.once("exit", () => reject(new Error("could not take the screenshot lock")));
  });
  try {
    return await fn();
  } finally {
    holder.stdin.end();
  }
}

test("screenshot: the desktop as a PNG at its size, also from the command line", async () => {
  const out = join(dir, "shot.png");
  const r = await withScreenshotLock(() => capture.screenshot(out));
  assert.deepEqual(r, { state: "done", path: out });
  const meta = await sharp(readFileSync(out)).metadata();
  assert.deepEqual([meta.format, meta.width, meta.height], ["png", W, H]);
  const cliOut = join(dir, "cli-shot.png");
  const { stdout } = await withScreenshotLock(() => promisify(execFile)(process.execPath, [cli, "screenshot", cliOut, "--json"]));
  assert.deepEqual(JSON.parse(stdout), { ok: true, path: cliOut });
  assert.equal((await sharp(readFileSync(cliOut)).metadata()).width, W);
});

test("recording a changing desktop: a whole segment, then an area segment of the area's size", async () => {
  const r = await capture.record({ fps: 30, cursor: false, timeout: 60000 });
  assert.equal(r.state, "ready");
  const rec = r.recording;
  assert.deepEqual([rec.ready.width, rec.ready.height], [W, H]);
  assert.match(rec.ready.format, /^(bgr0|rgb0|0rgb|0bgr|bgra|rgba|argb|abgr)$/);
  const whole = join(dir, "whole.mp4");
  await rec.segment({ output: whole, preset: "ultrafast" });
  await encoding(whole);
  await new Promise((res) => setTimeout(res, 3000));
  assert.equal(await rec.end(), 0);
  const a = probe(whole);
  assert.deepEqual([a.codec, a.width, a.height], ["h264", W, H]);
  // Frames come at a constant rate, but an encoder starved of CPU misses some: only "several" is certain.
  assert.ok(a.frames >= 2, `${a.frames} frames`);

  const part = join(dir, "area.mp4");
  await rec.segment({ output: part, preset: "ultrafast", area: { x: 100, y: 60, width: 320, height: 240 } });
  await encoding(part);
  await new Promise((res) => setTimeout(res, 2000));
  assert.equal(await rec.end(), 0);
  const b = probe(part);
  assert.deepEqual([b.width, b.height], [320, 240]);
  assert.ok(b.frames >= 1, `${b.frames} frames`);
  // end without a segment reports -1
  assert.equal(await rec.end(), -1);
  assert.equal(await rec.quit(), 0);
});

test("a recording whose helper is killed mid-segment: a clear error, no hang", async () => {
  const r = await capture.record({ fps: 10, cursor: false, timeout: 60000 });
  const rec = r.recording;
  let exited = null;
  rec.on("exit", (s) => (exited = s));
  await rec.segment({ output: join(dir, "killed.mp4"), preset: "ultrafast" });
  process.kill(rec.pid, "SIGKILL");
  await assert.rejects(rec.end({ timeout: 30000 }), (e) => e.code === "exited" && /glimsel-capture ended while recording \(exit status 137\)/.test(e.message));
  await assert.rejects(rec.segment({ output: join(dir, "again.mp4") }), { code: "exited" });
  assert.equal(exited, 137);
});

test("glimsel record: seconds, progress lines, and the area picked over a screenshot", async () => {
  const out = join(dir, "cli.mp4");
  const { stdout, stderr } = await promisify(execFile)(process.execPath, [cli, "record", out, "--seconds", "3", "--json"]);
  const res = JSON.parse(stdout);
  assert.equal(res.ok, true);
  assert.equal(res.path, out);
  assert.match(stderr, /^glimsel: recording: 3 s of 3 s$/m);
  assert.doesNotMatch(stderr, /Warning/);
  const p = probe(out);
  assert.deepEqual([p.width, p.height], [W, H]);
  assert.ok(p.frames >= 2, `${p.frames} frames`);

  const areaOut = join(dir, "cli-area.mp4");
  const picked = await withScreenshotLock(() =>
    promisify(execFile)(process.execPath, [cli, "record", areaOut, "--seconds", "1", "--area", "--test-drag", "100,60,420,300", "--json"]),
  );
  assert.deepEqual(JSON.parse(picked.stdout).area, { display: 0, x: 100, y: 60, width: 320, height: 240 });
  const q = probe(areaOut);
  assert.deepEqual([q.width, q.height], [320, 240]);
});
