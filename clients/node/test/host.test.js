// What a host does: the packed client installed into a fresh npm project,
// the helpers installed into a prefix with cmake --install, and a host script
// that names only that prefix's bin folder (run inside tests/harness/run.py portal).
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, lstatSync, readFileSync, readdirSync, readlinkSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { tempDir } from "./fake.js";

const client = fileURLToPath(new URL("..", import.meta.url));
const source = process.env.GLIMSEL_SOURCE ?? join(client, "..", "..");
const build = process.env.GLIMSEL_BUILD ?? join(source, "build");
const cmake = process.env.CMAKE_COMMAND ?? "cmake";
const npmCache = join(process.env.GLIMSEL_NPM_CACHE ?? "/var/cache/glimsel/npm", "client");
const models = process.env.GLIMSEL_MODELS ?? join(process.env.GLIMSEL_NPM_CACHE ?? "/var/cache/glimsel/npm", "models");
const pkg = JSON.parse(readFileSync(join(client, "package.json"), "utf8"));
const LOCK = "/tmp/glimsel-portal-screenshot.lock";

const work = tempDir("glimsel-host-");
const prefix = join(work, "prefix");
const project = join(work, "host");
// The host knows nothing of this tree: none of its variables reach the host's processes.
const hostEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("GLIMSEL_") && k !== "LD_LIBRARY_PATH"));
let tarball;

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: "utf8", maxBuffer: 1 << 26, timeout: 300000, ...opts });
const npm = (cwd, ...args) => run("npm", [...args, "--cache", npmCache, "--loglevel=error", "--logs-max=0", "--no-audit", "--no-fund"], { cwd });

before(() => {
  // npm pack of a copy of the package, so that its prepack builds a dist/ of its own.
  const copy = join(work, "package");
  for (const f of ["src", "package.json", "package-lock.json", "tsconfig.json", "README.md"]) cpSync(join(client, f), join(copy, f), { recursive: true });
  symlinkSync(join(client, "node_modules"), join(copy, "node_modules"));
  // a file left in dist/ from an earlier build is not packed
  cpSync(join(client, "src", "paths.ts"), join(copy, "dist", "stale.js"));
  const packed = npm(copy, "pack", "--pack-destination", work).trim().split("\n").at(-1);
  tarball = join(work, packed);
  mkdirSync(project);
  writeFileSync(join(project, "package.json"), JSON.stringify({ name: "host", version: "1.0.0", private: true, type: "module" }));
  const dev = pkg.devDependencies;
  npm(project, "install", "--prefer-offline", "--ignore-scripts", tarball, `typescript@${dev.typescript}`, `@types/node@${dev["@types/node"]}`);
  run(cmake, ["--install", build, "--prefix", prefix]);
});

test("npm pack: the compiled client, its types, README and package.json, no sources", () => {
  const files = run("tar", ["tzf", tarball]).trim().split("\n").sort();
  assert.equal(tarball.endsWith(`glimsel-${pkg.version}.tgz`), true);
  for (const f of ["package/README.md", "package/package.json", "package/dist/index.js", "package/dist/index.d.ts", "package/dist/cli.js", "package/dist/testing.js", "package/dist/testing.d.ts"]) {
    assert.ok(files.includes(f), f);
  }
  assert.deepEqual(files.filter((f) => !/^package\/(README\.md|package\.json|dist\/[a-z]+\.(js|d\.ts))$/.test(f)), []);
  assert.equal(files.includes("package/dist/stale.js"), false);
  const installed = JSON.parse(readFileSync(join(project, "node_modules", "glimsel", "package.json"), "utf8"));
  assert.deepEqual([installed.license, installed.engines.node, installed.bin.glimsel], ["UNLICENSED", "^18.17.0 || ^20.3.0 || >=21.0.0", "dist/cli.js"]);
  assert.equal(run(join(project, "node_modules", ".bin", "glimsel"), ["--version"], { env: hostEnv }), `glimsel ${pkg.version}\n`);
});

test("cmake --install: helpers in PREFIX/bin, the library in PREFIX/lib, the client that finds both by itself", () => {
  const bin = readdirSync(join(prefix, "bin")).sort();
  assert.deepEqual(bin, ["glimsel", "glimsel-capture", "glimsel-matte", "glimsel-picker", "glimsel-text", "glimsel-web", "libonnxruntime.so.1"]);
  assert.equal(readlinkSync(join(prefix, "bin", "glimsel")), "../lib/node_modules/glimsel/dist/cli.js");
  const installed = join(prefix, "lib", "node_modules", "glimsel");
  assert.deepEqual(readdirSync(installed).sort(), ["README.md", "dist", "node_modules", "package.json"]);
  for (const f of ["index.js", "index.d.ts", "cli.js", "testing.js"]) assert.ok(existsSync(join(installed, "dist", f)), f);
  assert.ok(lstatSync(join(installed, "dist", "cli.js")).mode & 0o100, "cli.js is executable");
  for (const p of ["koffi", "sharp"]) assert.ok(existsSync(join(installed, "node_modules", p, "package.json")), p);
  assert.equal(run(join(prefix, "bin", "glimsel"), ["--version"], { env: hostEnv }), `glimsel ${pkg.version}\n`);
  const where = run(process.execPath, ["--input-type=module", "-e", `const g = await import(${JSON.stringify(join(installed, "dist", "index.js"))});
console.log(JSON.stringify([g.installedPrefix(), g.executable("glimsel-web"), g.archiveLibrary()]));`], { env: hostEnv });
  assert.deepEqual(JSON.parse(where), [prefix, join(prefix, "bin", "glimsel-web"), join(prefix, "lib", "libglimsel-archive.so.1")]);
  // the installed command line packs and extracts with the installed library alone
  const tree = join(work, "tree");
  cpSync(join(client, "src"), join(tree, "src"), { recursive: true });
  run(join(prefix, "bin", "glimsel"), ["pack", tree, join(work, "tree.asar")], { env: hostEnv });
  assert.equal(run(join(prefix, "bin", "glimsel"), ["extract", join(work, "tree.asar"), "src/paths.ts"], { env: hostEnv }), readFileSync(join(client, "src", "paths.ts"), "utf8"));
});

// The host's script: only configure({ bin, models }); one call of each helper.
const HOST = String.raw`
import { createServer } from "node:http";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { configure, archive, capture, matte, text, web } from "glimsel";
import sharp from "sharp";

const [bin, models, work, picture] = process.argv.slice(2);
configure({ bin, models });
const out = {};

const shot = await capture.screenshot(join(work, "shot.png"));
const meta = await sharp(join(work, "shot.png")).metadata();
out.screenshot = [shot.state, meta.format];

const server = createServer((req, res) => res.end("<!doctype html><title>Host page</title><body style='margin:0;background:#3366cc'>"));
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const page = await web.open({ width: 400, height: 400 });
const loaded = await page.load("http://127.0.0.1:" + server.address().port + "/");
const frame = await page.frame();
const mid = (200 * 800 + 400) * 4 * 2;
out.web = [loaded.title, frame.width, frame.height, [...frame.bytes.subarray(mid, mid + 4)]];
await page.close();
server.close();

out.text = (await text.read(picture)).map((l) => l.text);
const cut = await matte.cutout(picture);
out.matte = [cut.width, cut.height, (await sharp(cut.png).metadata()).hasAlpha];

mkdirSync(join(work, "app", "sub"), { recursive: true });
writeFileSync(join(work, "app", "sub", "a.txt"), "from the host");
writeFileSync(join(work, "app", "x.node"), "native");
await archive.pack(join(work, "app"), join(work, "app.asar"), { unpack: ["*.node"] });
const a = await archive.open(join(work, "app.asar"));
out.archive = [(await a.read("sub/a.txt")).toString(), (await a.read("x.node")).toString(), a.list().map((e) => e.name)];
await a.close();
console.log(JSON.stringify(out));
`;

test("a host script with only configure({ bin, models }): screenshot, web frame, text, cut-out, archive", () => {
  const picture = join(work, "picture.png");
  run("/usr/bin/python3", [join(source, "scripts", "demo.d", "models_host.py"), "picture", picture]);
  writeFileSync(join(project, "host.mjs"), HOST);
  const r = spawnSync("flock", ["-w", "120", LOCK, process.execPath, "host.mjs", join(prefix, "bin"), models, work, picture], {
    cwd: project,
    env: hostEnv,
    encoding: "utf8",
    timeout: 300000,
  });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out.screenshot, ["done", "png"]);
  // #3366cc as blue, green, red, alpha
  assert.deepEqual(out.web, ["Host page", 800, 800, [0xcc, 0x66, 0x33, 255]]);
  assert.ok(out.text.includes("GLIMSEL READS TEXT"), JSON.stringify(out.text));
  assert.deepEqual(out.matte, [960, 640, true]);
  assert.deepEqual(out.archive, ["from the host", "native", ["sub/a.txt", "x.node"]]);
  // nothing of the library's on standard error: the unpacked file is read from its side folder
  assert.equal(r.stderr, "");
});

test("the package's types: a host's TypeScript checks with tsc --noEmit, and its type faults are found", () => {
  writeFileSync(join(project, "tsconfig.json"), JSON.stringify({
    compilerOptions: { target: "ES2022", module: "NodeNext", moduleResolution: "NodeNext", lib: ["ES2022", "esnext.disposable"], strict: true, noEmit: true, types: ["node"] },
    include: ["good.ts"],
  }));
  writeFileSync(join(project, "good.ts"), `import { configure, GlimselError, archive, capture, text, web, type Locations } from "glimsel";
import { fakeHelpers } from "glimsel/testing";
const where: Locations = { bin: "/opt/glimsel/bin", models: "/opt/glimsel/models", archiveLib: "/opt/glimsel/lib/libglimsel-archive.so.1" };
configure(where);
export async function host(): Promise<number> {
  await using page = await web.open({ width: 1280, height: 720, timeout: 5000 });
  const loaded: { url: string; title: string } = await page.load("http://127.0.0.1/");
  const title: string = await page.evaluate((n: number, s: string) => s.repeat(n), 2, "x");
  await using a = await archive.open("/tmp/app.asar");
  const bytes: Buffer = await a.read(loaded.title + title);
  const entries: archive.Entry[] = a.list();
  const lines: text.TextLine[] = await text.read(bytes);
  const shot = await capture.screenshot("/tmp/s.png", { signal: AbortSignal.timeout(1000) });
  fakeHelpers({ "glimsel-web": { node: "process.exit(1)" } }).remove();
  try {
    archive.packSync("/a", "/b");
  } catch (e) {
    if (e instanceof GlimselError) return e.status ?? entries.length;
  }
  return lines.length + (shot.state === "done" ? 1 : 0);
}
`);
  const tsc = join(project, "node_modules", "typescript", "bin", "tsc");
  const good = spawnSync(process.execPath, [tsc, "-p", "."], { cwd: project, encoding: "utf8" });
  assert.deepEqual([good.status, good.stdout], [0, ""]);
  writeFileSync(join(project, "bad.ts"), `import { configure, archive, web } from "glimsel";
configure({ binary: "/opt" });
export async function f() {
  await web.open({ width: "wide" });
  const n: number = (await archive.open("/x")).read("a");
}
`);
  writeFileSync(join(project, "tsconfig.json"), readFileSync(join(project, "tsconfig.json"), "utf8").replace('"good.ts"', '"bad.ts"'));
  const faults = spawnSync(process.execPath, [tsc, "-p", "."], { cwd: project, encoding: "utf8" });
  assert.equal(faults.status, 2);
  assert.deepEqual(faults.stdout.match(/^bad\.ts\(\d+,\d+\): error TS\d+/gm), ["bad.ts(2,13): error TS2353", "bad.ts(4,20): error TS2322", "bad.ts(5,9): error TS2322"]);
});
