// Faults of helpers as a host meets them, each against fake helpers: exit
// statuses of signals, whose words an error quotes, helpers that will not
// exit, runners that write less than they report, lines that are not JSON,
// viewports glimsel-web refuses, a missing models folder.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { constants } from "node:os";
import { basename, dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { GlimselError, capture, matte, text, web } from "../dist/index.js";
import { fakeBin, tempDir } from "./fake.js";

const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));

function keysDir() {
  const d = tempDir("glimsel-keys-");
  for (const f of ["text-detect.onnx", "text-recognize.onnx"]) writeFileSync(join(d, f), "");
  writeFileSync(join(d, "text-keys.txt"), "a\n");
  return d;
}

test("a helper ended by a signal reports 128 + the signal's number, for every signal", async () => {
  const bin = fakeBin({
    "glimsel-capture": `import signal, resource
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
s = getattr(signal, os.environ["FAKE_SIGNAL"])
if s != signal.SIGKILL: signal.signal(s, signal.SIG_DFL)
os.kill(os.getpid(), s)
time.sleep(30)`,
  });
  const names = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGXCPU", "SIGSYS"];
  for (const name of names) {
    const status = 128 + constants.signals[name];
    await assert.rejects(
      capture.screenshot("/tmp/never.png", { bin, env: { ...process.env, FAKE_SIGNAL: name } }),
      (e) => e.code === "exited" && e.status === status && e.message.includes(`(exit status ${status})`),
      name,
    );
  }
});

// segment 1: the encoder complains and ends with 1; segment 2: the helper dies,
// saying something only when FAKE_LAST is set.
const COMPLAINS = String.raw`
import socket
def say(m): print(json.dumps(m), flush=True)
say({"state": "ready", "width": 64, "height": 48, "format": "bgr0", "token": ""})
segments, encoders = 0, []
for line in sys.stdin:
    line = line.strip()
    if line.startswith("segment "):
        segments += 1
        if segments == 2:
            if os.environ.get("FAKE_LAST"): sys.stderr.write(os.environ["FAKE_LAST"] + "\n"); sys.stderr.flush()
            os._exit(4)
        # the "encoder" reports on the progress socket its arguments name that it runs
        a = open(line[8:], "rb").read().split(b"\0")
        s = socket.socket(socket.AF_UNIX)
        s.connect(a[a.index(b"-progress") + 1][5:].decode())
        s.sendall(b"frame=0\nout_time_us=0\nprogress=continue\n")
        encoders.append(s)
        say({"state": "segment"})
    elif line == "end":
        sys.stderr.write("[out.webm] Could not write header: the earlier encoder's complaint\n"); sys.stderr.flush()
        time.sleep(0.3)
        say({"state": "ended", "code": 1})
`;

test("an error quotes what the helper said for that command, never an earlier command's words", async (t) => {
  const bin = fakeBin({ "glimsel-capture": COMPLAINS });
  for (const last of ["", "dying words"]) {
    const rec = (await capture.record({ bin, env: { ...process.env, FAKE_LAST: last } })).recording;
    t.after(() => rec.quit());
    await rec.segment({ output: "/tmp/a.webm", codec: "vp9" });
    assert.equal(await rec.end(), 1);
    const e = await rec.segment({ output: "/tmp/b.webm", codec: "vp9" }).catch((x) => x);
    assert.equal(e.code, "exited");
    assert.equal(e.status, 4);
    assert.doesNotMatch(e.message, /complaint/);
    if (last) assert.match(e.message, / It said: dying words$/);
    else assert.doesNotMatch(e.message, /It said/);
  }
});

test("close() of a helper that answered and never exits ends it in seconds: TERM, then KILL", { timeout: 60000 }, async (t) => {
  const stays = (ignoreTerm) => `import signal
${ignoreTerm ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)" : ""}
print('{"event":"ready"}', flush=True)
for line in sys.stdin:
    i, cmd = line.split()[:2]
    print('{"id":%s,"ok":true}' % i, flush=True)
while True: time.sleep(1)`;
  const cases = [
    // what, open, exit status, how long close() may take at most (ms)
    ["page", (bin) => web.open({ bin }), 143, 2000 + 4000],
    ["page ignoring TERM", (bin) => web.open({ bin }), 137, 5000 + 4000],
  ];
  for (const [what, open, status, bound] of cases) {
    const bin = fakeBin({ "glimsel-web": stays(what.includes("TERM")) });
    const page = await open(bin);
    t.after(() => {
      try {
        process.kill(page.pid, "SIGKILL");
      } catch {
        // ended as it should
      }
    });
    const t0 = Date.now();
    assert.equal(await page.close(), status, what);
    assert.ok(Date.now() - t0 < bound, `${what}: ${Date.now() - t0} ms`);
  }
  const bin = fakeBin({ "glimsel-text": `print("ready", flush=True)\nsys.stdin.read()\nwhile True: time.sleep(1)` });
  const reader = await text.open({ bin, models: keysDir() });
  const t0 = Date.now();
  assert.equal(await reader.close(), 143);
  assert.ok(Date.now() - t0 < 5000 + 4000, `reader: ${Date.now() - t0} ms`);
});

// Records each request's shape in FAKE_LOG; answers a detection map of
// 32 x 32 zeros (FAKE_BYTES bytes of it) and a recognition of 2 x 4 classes.
const RUNNER = String.raw`
print("ready", flush=True)
log = os.environ.get("FAKE_LOG")
for line in sys.stdin:
    kind, inp, shape, out = line.rstrip("\n").split("\t")
    if log: open(log, "a").write(kind + " " + shape + "\n")
    if kind == "detect":
        n = int(os.environ.get("FAKE_BYTES", "4096"))
        m = bytearray(n)
        if os.environ.get("FAKE_TEXT"):
            import struct
            for y in range(4, 8):
                for x in range(4, 20): m[(y * 32 + x) * 4:(y * 32 + x) * 4 + 4] = struct.pack("<f", 0.9)
        open(out, "wb").write(bytes(m)); print("ok 1x1x32x32", flush=True)
    else:
        open(out, "wb").write(bytes(int(os.environ.get("FAKE_REC_BYTES", "32")))); print("ok 1x2x4", flush=True)
`;

test("a runner that writes fewer bytes than the shape it reports fails the read with protocol", async (t) => {
  const bin = fakeBin({ "glimsel-text": RUNNER });
  const picture = { width: 32, height: 32, data: new Uint8Array(32 * 32 * 3) };
  const cases = [
    // detection map bytes, recognition bytes, code or null when read
    [4096, 32, null],
    [4095, 32, "protocol"],
    [0, 32, "protocol"],
    [4096, 31, "protocol"],
  ];
  for (const [bytes, recBytes, code] of cases) {
    const env = { ...process.env, FAKE_BYTES: String(bytes), FAKE_REC_BYTES: String(recBytes), FAKE_TEXT: "1" };
    const reader = await text.open({ bin, models: keysDir(), env });
    t.after(() => reader.close());
    const got = reader.read(picture);
    if (code) await assert.rejects(got, (e) => e instanceof GlimselError && e.code === code, `${bytes} ${recBytes}`);
    else assert.equal((await got).length, 1);
    assert.equal(await reader.close(), 0);
  }
  const side = 1024 * 1024;
  for (const [bytes, code] of [[side, null], [side - 1, "protocol"], [side + 1, "protocol"]]) {
    const mbin = fakeBin({ "glimsel-matte": `print("ready", flush=True)\nfor line in sys.stdin:\n    inp, out = line.rstrip("\\n").split("\\t")\n    open(out, "wb").write(bytes(${bytes})); print("ok", flush=True)` });
    const models = tempDir("glimsel-matte-model-");
    writeFileSync(join(models, "background.onnx"), "");
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64");
    const got = matte.cutout(png, { bin: mbin, models });
    if (code) await assert.rejects(got, { code }, String(bytes));
    else assert.equal((await got).mask.length, 1);
  }
});

test("the text reader's tensor limit: 4736 x 4704 is read, 4736 x 4736 refused before anything is sent", async (t) => {
  const bin = fakeBin({ "glimsel-text": RUNNER });
  const log = join(tempDir("glimsel-log-"), "requests");
  const reader = await text.open({ bin, models: keysDir(), env: { ...process.env, FAKE_LOG: log } });
  t.after(() => reader.close());
  const data = new Uint8Array(4736 * 4736 * 3);
  assert.deepEqual(await reader.read({ width: 4736, height: 4704, data: data.subarray(0, 4736 * 4704 * 3) }), []);
  await assert.rejects(reader.read({ width: 4736, height: 4736, data }), (e) => e.code === "argument" && /too large/.test(e.message));
  await assert.rejects(reader.read({ width: 4704, height: 4768, data: data.subarray(0, 4704 * 4768 * 3) }), { code: "argument" });
  assert.equal(await reader.close(), 0);
  assert.equal(readFileSync(log, "utf8"), "detect 1x3x4704x4736\n");
});

test("a line that is not JSON fails the page's calls with protocol, later ones too", async (t) => {
  for (const bad of ["this is not JSON", "[1,2]", "42"]) {
    const bin = fakeBin({
      "glimsel-web": `print('{"event":"ready"}', flush=True)
for line in sys.stdin:
    i, cmd = line.split()[:2]
    if cmd == "open": print('{"id":%s,"ok":true}' % i, flush=True)
    else: print(${JSON.stringify(bad)}, flush=True); time.sleep(0.2)`,
    });
    const page = await web.open({ bin });
    t.after(() => page.close());
    await assert.rejects(page.eval("1"), (e) => e.code === "protocol" && e.message.includes(bad), bad);
    await new Promise((r) => setTimeout(r, 300));
    await assert.rejects(page.eval("2"), { code: "protocol" }, bad);
    await assert.rejects(page.frame(), { code: "protocol" }, bad);
    await page.close();
  }
});

test("viewports: what glimsel-web takes opens; anything else is refused before it starts", async (t) => {
  const started = join(tempDir("glimsel-started-"), "count");
  const bin = fakeBin({
    "glimsel-web": `open(${JSON.stringify(started)}, "a").write("x")
print('{"event":"ready"}', flush=True)
for line in sys.stdin:
    i, cmd = line.split()[:2]
    print('{"id":%s,"ok":true}' % i, flush=True)
    if cmd == "close": break`,
  });
  const cases = [
    // width, height, taken
    [320, 400, true],
    [2560, 1171, true],
    [1875, 1600, true], // exactly 3,000,000 pixels
    [1876, 1600, false],
    [2560, 1172, false],
    [2560, 1440, false],
    [319, 400, false],
    [320, 399, false],
    [2561, 400, false],
    [320, 1601, false],
    [640.5, 480, false],
  ];
  let opened = 0;
  for (const [width, height, taken] of cases) {
    const p = web.open({ bin, width, height });
    t.after(() => p.then((page) => page.close(), () => {}));
    if (taken) {
      assert.equal(await (await p).close(), 0, `${width}x${height}`);
      opened++;
    } else {
      await assert.rejects(p, (e) => e.code === "argument" && e.message.startsWith(`The viewport ${width} x ${height} is not supported`), `${width}x${height}`);
    }
  }
  assert.equal(readFileSync(started, "utf8").length, opened);
  // the default viewport is one it takes
  assert.equal(await (await web.open({ bin })).close(), 0);
  const run = (...args) => spawnSync(process.execPath, [cli, ...args], { encoding: "utf8", env: { ...process.env, GLIMSEL_BIN: bin } });
  const big = run("web", "http://127.0.0.1/", "o.png", "--width", "2560", "--height", "1440");
  assert.deepEqual([big.status, big.stderr], [2, "glimsel: The viewport 2560 x 1440 has more than 3,000,000 CSS pixels.\n"]);
  assert.match(run("web", "--help").stdout, /320 to 2560 wide,\s+400 to 1600 high, at most 3,000,000 in all/);
});

test("a missing models folder or model file is a GlimselError that says what to set", async () => {
  const empty = tempDir("glimsel-nomodels-");
  const partial = tempDir("glimsel-partmodels-");
  writeFileSync(join(partial, "text-detect.onnx"), "");
  writeFileSync(join(partial, "text-recognize.onnx"), "");
  const missing = join(empty, "absent");
  const bin = fakeBin({ "glimsel-text": `print("ready", flush=True)`, "glimsel-matte": `print("ready", flush=True)` });
  const cases = [
    [() => text.open({ bin, models: missing }), `The models folder ${missing} does not exist`],
    [() => text.read({ width: 1, height: 1, data: new Uint8Array(3) }, { bin, models: partial }), `The models folder ${partial} has no text-keys.txt;`],
    [() => matte.open({ bin, models: missing }), `The models folder ${missing} does not exist`],
    [() => matte.open({ bin, models: empty }), `The models folder ${empty} has no background.onnx;`],
  ];
  for (const [call, start] of cases) {
    await assert.rejects(call(), (e) => e instanceof GlimselError && e.code === "model" && e.message.startsWith(start) && e.message.includes("configure({ models }) or GLIMSEL_MODELS"), start);
  }
  const picture = join(empty, "p.png");
  writeFileSync(picture, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64"));
  const r = spawnSync(process.execPath, [cli, "ocr", picture], { encoding: "utf8", env: { ...process.env, GLIMSEL_MODELS: missing, GLIMSEL_BIN: bin } });
  assert.equal(r.status, 1);
  assert.match(r.stderr, new RegExp(`^glimsel: The models folder ${missing} does not exist`, "m"));
  assert.doesNotMatch(r.stderr, /unexpected/);
});

test("glimsel/testing: fake helpers in Python or Node, named once with configure({ bin })", async () => {
  const { fakeHelpers } = await import("../dist/testing.js");
  const { configure, configuration } = await import("../dist/index.js");
  const fake = fakeHelpers({
    "glimsel-capture": `print(json.dumps({"state": "error", "code": "permission", "error": "The desktop refused."}))\nsys.exit(2)`,
    "glimsel-picker": { node: `process.stdout.write(JSON.stringify({ state: "error", code: "display", error: "No display here." }) + "\\n"); process.exit(2);` },
  });
  const before = configuration();
  configure({ bin: fake.bin, build: undefined });
  try {
    await assert.rejects(capture.screenshot("/tmp/never.png"), { code: "permission", message: "The desktop refused.", status: 2 });
    const { picker } = await import("../dist/index.js");
    await assert.rejects(picker.crop({ x: 0, y: 0, width: 1, height: 1 }, "/tmp/never.png", { image: "/tmp/none.png" }), { code: "display", message: "No display here." });
  } finally {
    configure(before);
    fake.remove();
  }
  assert.deepEqual(configuration(), before);
  assert.deepEqual(Object.keys(before).sort(), ["archiveLib", "bin", "build", "models"]);
  assert.deepEqual(readdirSync(dirname(fake.bin)).includes(basename(fake.bin)), false);
  assert.throws(() => fakeHelpers({ "../x": "" }), /Not a helper name/);
});
