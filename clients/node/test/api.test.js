// What a host sees of a recording's encoder (through a recording helper that
// runs the argument file's program as the real one does, with real FFmpeg),
// screenshots into memory, and the command line's options, without a desktop.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import sharp from "sharp";
import { capture } from "../dist/index.js";
import { fakeBuild } from "./fake.js";

const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "glimsel-api-test-"));
const builds = [];
after(() => {
  for (const d of [dir, ...builds]) rmSync(d, { recursive: true, force: true });
});
const fake = (...a) => {
  const b = fakeBuild(...a);
  builds.push(b);
  return b;
};

// A recording helper as the real one behaves: "segment" starts the program of
// the argument file with a pipe on its input (its standard error is the
// helper's) and feeds it black 64 x 48 frames at 10 a second; "end" closes the
// pipe and reports the exit code.
const RUNNER = String.raw`
import json, subprocess, threading
def say(m): print(json.dumps(m), flush=True)
say({"state": "ready", "width": 64, "height": 48, "format": "bgr0", "token": ""})
enc, stop, feeder = None, [False], None
def feed(p):
    frame = bytes(64 * 48 * 4)
    while not stop[0]:
        try:
            p.stdin.write(frame); p.stdin.flush()
        except Exception:
            return
        time.sleep(0.1)
for line in sys.stdin:
    line = line.strip()
    if line.startswith("segment "):
        if enc is not None:
            say({"state": "error", "code": "busy", "error": "A segment is already running."}); continue
        args = [a for a in open(line[8:], "rb").read().split(b"\0") if a]
        enc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        stop[0] = False
        feeder = threading.Thread(target=feed, args=(enc,), daemon=True); feeder.start()
        say({"state": "segment"})
    elif line == "end":
        if enc is None:
            say({"state": "ended", "code": -1}); continue
        stop[0] = True; feeder.join()
        try: enc.stdin.close()
        except Exception: pass
        code = enc.wait(); enc = None
        say({"state": "ended", "code": 128 if code < 0 else code})
    elif line == "quit":
        break
if enc is not None:
    enc.kill()
`;

/** An encoder of its own: waits for GATE, reports one block, reads its input, then ends as told. */
function encoderScript(gate, ending) {
  const file = join(dir, `encoder-${Math.random().toString(36).slice(2)}.py`);
  writeFileSync(
    file,
    `#!/usr/bin/python3
import os, socket, sys, time
a = sys.argv
s = socket.socket(socket.AF_UNIX)
while not os.path.exists(${JSON.stringify(gate)}): time.sleep(0.02)
s.connect(a[a.index("-progress") + 1][5:])
s.sendall(b"frame=1\\nout_time_us=0\\nprogress=continue\\n")
${ending}
`,
    { mode: 0o755 },
  );
  return file;
}

const probe = (file) => {
  const out = execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames,width,height,codec_name", "-of", "json", file], { encoding: "utf8" });
  const s = JSON.parse(out).streams[0];
  return { codec: s.codec_name, width: s.width, height: s.height, frames: Number(s.nb_read_frames) };
};

const settled = async (p, ms) => {
  let done = false;
  p.then(
    () => (done = true),
    () => (done = true),
  );
  await new Promise((r) => setTimeout(r, ms));
  return done;
};

async function recording() {
  const r = await capture.record({ build: fake("capture", "glimsel-capture", RUNNER), fps: 10, timeout: 20000 });
  assert.equal(r.state, "ready");
  return r.recording;
}

test("the codec follows the file's name unless given; the encoder reports to its progress socket", () => {
  const cases = [
    ["a.webm", "vp9"],
    ["a.WebM", "vp9"],
    ["a.mp4", "h264"],
    ["a.mkv", "h264"],
    ["a.webm.mp4", "h264"],
    ["webm", "h264"],
  ];
  for (const [name, codec] of cases) assert.equal(capture.codecFor(name), codec, name);
  const ready = { width: 64, height: 48, format: "bgr0", token: "" };
  const codecArg = (o) => {
    const a = capture.segmentArgs(ready, 10, o);
    return a[a.indexOf("-c:v") + 1];
  };
  assert.equal(codecArg({ output: "x.webm" }), "libvpx-vp9");
  assert.equal(codecArg({ output: "x.mkv" }), "libx264");
  assert.equal(codecArg({ output: "x.webm", codec: "h264" }), "libx264");
  assert.equal(codecArg({ output: "x.mkv", codec: "ffv1" }), "ffv1");
  // a global option: before the input
  const a = capture.segmentArgs(ready, 10, { output: "x.mp4" }, "/tmp/s/p");
  assert.deepEqual(a.slice(5, 7), ["-progress", "unix:/tmp/s/p"]);
  assert.equal(capture.segmentArgs(ready, 10, { output: "x.mp4" }).includes("-progress"), false);
});

test("segment() resolves once FFmpeg runs; progress events count the frames the file holds", async () => {
  const rec = await recording();
  const seen = [];
  rec.on("progress", (p) => seen.push(p));
  const out = join(dir, "counted.mp4");
  await rec.segment({ output: out });
  assert.ok(seen.length >= 1, "no progress block before segment() resolved");
  assert.equal(seen[0].output, out);
  while (seen.at(-1).frames < 6) await new Promise((r) => setTimeout(r, 100));
  assert.equal(await rec.end(), 0);
  const last = seen.at(-1);
  assert.equal(probe(out).frames, last.frames);
  // frame k starts at k / 10 s
  assert.equal(Math.round(last.seconds * 10), last.frames - 1);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].frames >= seen[i - 1].frames);
  assert.equal(await rec.quit(), 0);
});

test("each file gets its codec: WebM VP9, MKV H.264, or the one given", async () => {
  const rec = await recording();
  const cases = [
    ["v.webm", {}, "vp9"],
    ["h.mkv", {}, "h264"],
    ["l.mkv", { codec: "ffv1" }, "ffv1"],
  ];
  for (const [name, o, codec] of cases) {
    const out = join(dir, name);
    await rec.segment({ output: out, ...o });
    assert.equal(await rec.end(), 0, name);
    assert.deepEqual([probe(out).codec, probe(out).width], [codec, 64], name);
  }
  await rec.quit();
});

test("an encoder that cannot write its file: segment() fails at once with its words, the next one works", async () => {
  const rec = await recording();
  const failures = [];
  rec.on("encoderFailed", (f) => failures.push(f));
  const out = join(dir, "no-such-folder", "x.mp4");
  const t0 = Date.now();
  await assert.rejects(
    rec.segment({ output: out }),
    (e) => e.code === "encoder" && e.status === 1 && e.helper === "ffmpeg" && e.message === `The encoder stopped at once (exit status 1): ${out}: No such file or directory`,
  );
  assert.ok(Date.now() - t0 < 10000, "not at once");
  assert.deepEqual(failures, [{ output: out, lines: [`${out}: No such file or directory`], code: 1 }]);
  // the failed segment was ended: no "busy", no code left for end()
  const good = join(dir, "after.mp4");
  await rec.segment({ output: good });
  assert.equal(await rec.end(), 0);
  assert.equal(await rec.end(), -1);
  assert.ok(probe(good).frames >= 1);
  await rec.quit();
});

test("segment() waits for a slow encoder, gives up on one that never starts, and hears one that dies", async () => {
  const rec = await recording();
  const gate = join(dir, "gate");
  const slow = encoderScript(gate, "sys.stdin.buffer.read()\ns.sendall(b'frame=1\\nprogress=end\\n')");
  const p = rec.segment({ output: join(dir, "slow.mp4"), ffmpeg: slow });
  assert.equal(await settled(p, 700), false, "segment() resolved before the encoder ran");
  writeFileSync(gate, "");
  await p;
  assert.equal(await rec.end(), 0);

  // takes its frames but never reports
  const never = join(dir, "never.py");
  writeFileSync(never, "#!/usr/bin/python3\nimport sys\nsys.stdin.buffer.read()\n", { mode: 0o755 });
  await assert.rejects(rec.segment({ output: join(dir, "never.mp4"), ffmpeg: never }, { timeout: 500 }), { code: "timeout" });
  // it was ended, not left running
  assert.equal(await rec.end(), -1);

  const failures = [];
  rec.on("encoderFailed", (f) => failures.push(f));
  const dies = encoderScript(gate, "sys.stderr.write('disk full\\n'); sys.stderr.flush(); s.close(); sys.exit(3)");
  await rec.segment({ output: join(dir, "dies.mp4"), ffmpeg: dies });
  while (failures.length === 0) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(failures, [{ output: join(dir, "dies.mp4"), lines: ["disk full"], code: null }]);
  assert.equal(await rec.end(), 3);

  await assert.rejects(rec.segment({ output: join(dir, "x.mp4"), ffmpeg: "/etc/passwd" }), { code: "argument" });
  assert.equal(await rec.end(), -1);
  await rec.quit();
});

test("a screenshot into memory: the PNG's bytes, and no file left behind", async () => {
  const record = join(dir, "shot-path");
  const build = fake(
    "capture",
    "glimsel-capture",
    `out = sys.argv[sys.argv.index("--output") + 1]
open(out, "wb").write(b"\\x89PNG fake bytes")
open(${JSON.stringify(record)}, "w").write(out)
print('{"state":"done","path":"%s"}' % out)`,
  );
  const r = await capture.screenshotBuffer({ build });
  assert.equal(r.state, "done");
  assert.deepEqual(r.png, Buffer.from("\x89PNG fake bytes", "latin1"));
  assert.equal(existsSync(readFileSync(record, "utf8")), false);
  const cancels = fake("capture", "glimsel-capture", `print('{"state":"cancelled"}')`);
  assert.deepEqual(await capture.screenshotBuffer({ build: cancels }), { state: "cancelled" });
});

// A text runner whose every map is empty: no text anywhere.
const NO_TEXT = String.raw`
print("ready", flush=True)
for line in sys.stdin:
    kind, inp, shape, out = line.rstrip("\n").split("\t")
    if os.environ.get("STALL"): time.sleep(60)
    n = 1
    for d in shape.split("x"): n *= int(d)
    open(out, "wb").write(bytes(4 * n // 3))
    print("ok 1x1x" + "x".join(shape.split("x")[2:]), flush=True)
`;

test("command line: -h, --, --codec, --timeout; ocr of a picture without text says so", async () => {
  const models = mkdtempSync(join(tmpdir(), "glimsel-keys-"));
  builds.push(models);
  writeFileSync(join(models, "text-keys.txt"), "a\n");
  const env = { ...process.env, GLIMSEL_BUILD: fake("models", "glimsel-text", NO_TEXT), GLIMSEL_MODELS: models };
  const run = (args, extra = {}) => spawnSync(process.execPath, [cli, ...args], { encoding: "utf8", env: { ...env, ...extra }, cwd: dir, timeout: 60000 });
  const blank = join(dir, "-blank.png");
  writeFileSync(blank, await sharp({ create: { width: 64, height: 32, channels: 3, background: "#ffffff" } }).png().toBuffer());

  const cases = [
    // args, status, stdout, stderr
    [["-h"], 0, /^Usage: glimsel COMMAND[^]*--timeout S[^]*-h, --help[^]*--  +end the options/, /^$/],
    [["record", "-h"], 0, /^Usage: glimsel record OUT\.mp4 [^]*--codec C/, /^$/],
    [["ocr", "--", "-blank.png"], 0, /^$/, /^glimsel: reading text\nglimsel: found no text in -blank\.png\n$/],
    [["ocr", "-blank.png"], 2, /^$/, /Unknown option -blank\.png; put -- before a name that begins with -\./],
    // after "--", "--json" and "-h" are names
    [["ocr", "--", "--json"], 1, /^$/, /Could not read .*\/--json as a picture/],
    [["ocr", "--", "-h"], 1, /^$/, /Could not read .*\/-h as a picture/],
    [["ocr", "--json", "--", "-blank.png"], 0, /^\{"ok":true,"lines":\[\]\}\n$/, /^glimsel: reading text\n$/],
    [["record", "o.mp4", "--codec", "av1"], 2, /^$/, /--codec takes one of h264, vp9, ffv1\./],
    [["record", "o.mp4", "--timeout", "0"], 2, /^$/, /--timeout takes a number from 0\.1 to 86400\./],
  ];
  for (const [args, status, stdout, stderr] of cases) {
    const r = run(args);
    assert.equal(r.status, status, args.join(" ") + "\n" + r.stderr);
    assert.match(r.stdout, stdout, args.join(" "));
    assert.match(r.stderr, stderr, args.join(" "));
  }
  const t0 = Date.now();
  const slow = run(["ocr", "--timeout", "0.5", "--", "-blank.png"], { STALL: "1" });
  assert.equal(slow.status, 1);
  assert.match(slow.stderr, /took longer than 500 ms\./);
  assert.ok(Date.now() - t0 < 30000);
});

test("command line: Ctrl-C to its process group stops ocr (130) and ends a recording with its file (0)", async () => {
  const models = mkdtempSync(join(tmpdir(), "glimsel-keys-"));
  builds.push(models);
  writeFileSync(join(models, "text-keys.txt"), "a\n");
  const blank = join(dir, "blank.png");
  writeFileSync(blank, await sharp({ create: { width: 64, height: 32, channels: 3, background: "#ffffff" } }).png().toBuffer());
  // Started as a terminal starts a job: a process group of its own, which the signal goes to.
  const job = (args, env, waitFor) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [cli, ...args], { env: { ...process.env, ...env }, detached: true });
      let stdout = "";
      let stderr = "";
      let sent = false;
      child.stdout.on("data", (d) => (stdout += d));
      child.stderr.on("data", (d) => {
        stderr += d;
        if (!sent && waitFor.test(stderr)) {
          sent = true;
          setTimeout(() => process.kill(-child.pid, "SIGINT"), 300);
        }
      });
      child.on("close", (status) => resolve({ status, stdout, stderr }));
    });
  const ocr = await job(["ocr", blank], { GLIMSEL_BUILD: fake("models", "glimsel-text", NO_TEXT), GLIMSEL_MODELS: models, STALL: "1" }, /reading text/);
  assert.equal(ocr.status, 130);
  assert.match(ocr.stderr, /^glimsel: Interrupted\.$/m);

  const out = join(dir, "interrupted.webm");
  const rec = await job(["record", out, "--json"], { GLIMSEL_BUILD: fake("capture", "glimsel-capture", RUNNER) }, /Ctrl-C ends it/);
  assert.equal(rec.status, 0, rec.stderr);
  const res = JSON.parse(rec.stdout);
  assert.deepEqual([res.ok, res.path, res.width, res.height], [true, out, 64, 48]);
  assert.match(rec.stderr, new RegExp(`^glimsel: recording 64x48 to ${out} \\(Ctrl-C ends it\\)$`, "m"));
  const p = probe(out);
  assert.equal(p.codec, "vp9");
  assert.equal(p.frames, res.frames);
  assert.ok(p.frames >= 1);
});

test("command line: a recording into a folder that does not exist fails at once and leaves no file", () => {
  const out = join(dir, "missing", "x.mp4");
  const t0 = Date.now();
  const r = spawnSync(process.execPath, [cli, "record", out, "--seconds", "30"], { encoding: "utf8", env: { ...process.env, GLIMSEL_BUILD: fake("capture", "glimsel-capture", RUNNER) }, timeout: 60000 });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, `glimsel: The encoder stopped at once (exit status 1): ${out}: No such file or directory\n`);
  assert.ok(Date.now() - t0 < 20000, "not at once");
  // An encoder refusing the codec of the container leaves its broken start behind; the command removes it.
  const bad = join(dir, "broken.webm");
  const r2 = spawnSync(process.execPath, [cli, "record", bad, "--codec", "h264", "--seconds", "1"], { encoding: "utf8", env: { ...process.env, GLIMSEL_BUILD: fake("capture", "glimsel-capture", RUNNER) }, timeout: 60000 });
  assert.equal(r2.status, 1);
  assert.match(r2.stderr, /^glimsel: The encoder stopped at once \(exit status 1\): /);
  assert.equal(existsSync(bad), false);
});

test("a helper that ends while its encoder starts: segment() fails at once, not at its timeout", async () => {
  const build = fake(
    "capture",
    "glimsel-capture",
    `print('{"state":"ready","width":64,"height":48,"format":"bgr0","token":""}', flush=True)
sys.stdin.readline()
print('{"state":"segment"}', flush=True)
sys.stderr.write("gone before the encoder\\n")
os._exit(5)`,
  );
  const rec = (await capture.record({ build, timeout: 20000 })).recording;
  const t0 = Date.now();
  await assert.rejects(rec.segment({ output: join(dir, "gone.mp4") }), (e) => e.code === "exited" && e.status === 5 && /gone before the encoder/.test(e.message));
  assert.ok(Date.now() - t0 < 15000, "it waited for the encoder's timeout");
});
