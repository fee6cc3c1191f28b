// The client's own logic, without desktops: exact reading, id matching,
// crops, the text reader's steps, helpers that die or stall, the command line.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PassThrough } from "node:stream";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { GlimselError, capture, text, web } from "../dist/index.js";
import { StreamReader } from "../dist/reader.js";
import { resizeBilinear } from "../dist/resample.js";
import { fakeBuild } from "./fake.js";

const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));

test("reader: lines and exact byte runs across chunk edges", async () => {
  const s = new PassThrough();
  const r = new StreamReader(s);
  const payload = Buffer.from([10, 0, 10, 255, 10]);
  s.write("first li");
  s.write(Buffer.concat([Buffer.from("ne\nhead\n"), payload.subarray(0, 2)]));
  s.write(Buffer.concat([payload.subarray(2), Buffer.from("next\nlast")]));
  s.end();
  assert.equal(await r.line(), "first line");
  assert.equal(await r.line(), "head");
  assert.deepEqual(await r.bytes(5), payload);
  assert.equal(await r.line(), "next");
  // A line without its line feed at the end of the stream is not a line.
  assert.equal(await r.line(), null);
});

test("reader: a byte run cut short by the end of the stream is null", async () => {
  const s = new PassThrough();
  const r = new StreamReader(s);
  s.end(Buffer.alloc(3));
  assert.equal(await r.bytes(4), null);
});

test("reader: a frame-sized run from many chunks, then the line that follows it", async () => {
  const s = new PassThrough();
  const r = new StreamReader(s);
  const run = Buffer.alloc(3 * (1 << 20) + 5);
  for (let i = 0; i < run.length; i++) run[i] = (i * 7 + (i >> 16)) & 255;
  s.write("head\n");
  s.write(run.subarray(0, 1000));
  assert.equal(await r.line(), "head");
  const got = r.bytes(run.length);
  await new Promise((resolve) => setImmediate(resolve));  // the read waits for the rest
  for (let at = 1000; at < run.length; at += 65536) s.write(run.subarray(at, Math.min(at + 65536, run.length - 3)));
  s.write(Buffer.concat([run.subarray(run.length - 3), Buffer.from("tail\nrest")]));
  s.end();
  assert.ok((await got).equals(run));
  assert.equal(await r.line(), "tail");
  assert.equal(await r.line(), null);
});

test("reader: a long run cut short is null and leaves its bytes to read", async () => {
  const s = new PassThrough();
  const r = new StreamReader(s);
  const part = Buffer.alloc(3 << 19, 9);
  const got = r.bytes(2 << 20);
  await new Promise((resolve) => setImmediate(resolve));
  s.write(part.subarray(0, 1 << 19));
  s.end(part.subarray(1 << 19));
  assert.equal(await got, null);
  assert.ok((await r.bytes(part.length)).equals(part));
  assert.equal(r.done, true);
});

test("crop of a picked area in stream pixels", () => {
  const cases = [
    // area, ready, crop
    [{ x: 100, y: 60, width: 320, height: 240 }, { width: 640, height: 480 }, { x: 100, y: 60, width: 320, height: 240 }],
    // a stream placed at 1920,0 whose frame has twice the place's pixels
    [{ x: 2020, y: 50, width: 100, height: 80 }, { width: 2560, height: 1440, place: { x: 1920, y: 0, width: 1280, height: 720 } }, { x: 200, y: 100, width: 200, height: 160 }],
    // odd sizes become even; an area past the edge is clamped
    [{ x: 0, y: 0, width: 321, height: 241 }, { width: 640, height: 480 }, { x: 0, y: 0, width: 320, height: 240 }],
    [{ x: 600, y: 400, width: 100, height: 100 }, { width: 640, height: 480 }, { x: 600, y: 400, width: 40, height: 80 }],
  ];
  for (const [area, ready, want] of cases) assert.deepEqual(capture.cropOf(area, ready), want);
  assert.throws(() => capture.cropOf({ x: 700, y: 0, width: 10, height: 10 }, { width: 640, height: 480 }), { code: "argument" });
  assert.throws(() => capture.cropOf({ x: 639, y: 0, width: 10, height: 10 }, { width: 640, height: 480 }), { code: "argument" });
});

test("segment arguments: raw input as the helper feeds it, crop and codec", () => {
  const ready = { width: 640, height: 480, format: "bgr0", token: "" };
  const a = capture.segmentArgs(ready, 25, { output: "/tmp/o.mp4", area: { x: 10, y: 20, width: 100, height: 50 } });
  assert.deepEqual(a.slice(0, 5), ["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]);
  const at = (k) => a[a.indexOf(k) + 1];
  assert.equal(at("-pixel_format"), "bgr0");
  assert.equal(at("-video_size"), "640x480");
  assert.equal(at("-framerate"), "25");
  assert.equal(at("-i"), "pipe:0");
  assert.equal(at("-vf"), "crop=100:50:10:20");
  assert.equal(at("-c:v"), "libx264");
  assert.equal(a.at(-1), "/tmp/o.mp4");
  const b = capture.segmentArgs(ready, 30, { output: "o.webm", codec: "vp9" });
  assert.equal(b.includes("-vf"), false);
  assert.equal(b[b.indexOf("-c:v") + 1], "libvpx-vp9");
});

test("spans join runs split by small gaps only", () => {
  const m = (s) => [...s].map((c) => c === "#");
  const cases = [
    ["", 1, []],
    ["#", 1, [[0, 1]]],
    ["##.##", 1, [[0, 2], [3, 5]]],
    ["##.##", 2, [[0, 5]]],
    ["##..##", 2, [[0, 2], [4, 6]]],
    ["##..##", 3, [[0, 6]]],
    [".#...#.", 3, [[1, 2], [5, 6]]],
    [".#...#.", 4, [[1, 6]]],
  ];
  for (const [mask, gap, want] of cases) assert.deepEqual(text.spans(m(mask), gap), want, mask);
});

test("boxes from a detection map grow by the detector's shrink and stay in the picture", () => {
  const mw = 64;
  const mh = 32;
  const map = new Float32Array(mw * mh);
  // one block of 4 rows by 12 columns at 10,8; a value of exactly 0.3 (as float) is not text
  for (let y = 8; y < 12; y++) for (let x = 10; x < 22; x++) map[y * mw + x] = 0.9;
  map[20 * mw + 40] = Math.fround(0.3);
  // d = trunc(4*12*2 / (2*16)) = 3
  assert.deepEqual(text.boxesOf(map, mh, mw, { width: 64, height: 32 }), [{ x: 7, y: 5, width: 18, height: 10 }]);
  map[0 * mw + 0] = 0.5;
  const boxes = text.boxesOf(map, mh, mw, { width: 64, height: 32 });
  assert.deepEqual(boxes[0], { x: 0, y: 0, width: 1, height: 1 });
});

test("boxes in the padding of the detection map are cut to the picture or dropped", () => {
  const mw = 96;
  const mh = 64;
  const map = new Float32Array(mw * mh);
  const block = (y0, y1, x0, x1) => {
    for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) map[y * mw + x] = 0.9;
  };
  const picture = { width: 70, height: 40 };
  // each block 2 rows high: d = trunc(2 * w * 2 / (2 * (2 + w))) = 1 for these widths
  block(2, 4, 60, 80); // across the right edge: cut at column 70
  block(10, 12, 72, 90); // grown to start at column 71: outside
  block(20, 22, 71, 90); // grown to start at column 70: outside
  block(30, 32, 69, 90); // grown to start at column 68: two columns inside
  block(40, 42, 5, 15); // grown to start at row 39: one row inside
  block(50, 52, 5, 15); // at rows 49..53: outside
  assert.deepEqual(text.boxesOf(map, mh, mw, picture), [
    { x: 59, y: 1, width: 11, height: 4 },
    { x: 68, y: 29, width: 2, height: 4 },
    { x: 4, y: 39, width: 12, height: 1 },
  ]);
});

test("greedy decoding drops blanks and repeats; confidence is the mean of the kept scores", () => {
  const chars = text.dictionary("a\nb\n");
  assert.deepEqual(chars, ["", "a", "b", " "]);
  // steps: a a blank a b space  -> "aab "
  const rows = [
    [0.1, 0.8, 0.05, 0.05],
    [0.1, 0.6, 0.2, 0.1],
    [0.7, 0.1, 0.1, 0.1],
    [0.1, 0.5, 0.2, 0.2],
    [0.1, 0.1, 0.7, 0.1],
    [0.1, 0.1, 0.1, 0.7],
  ];
  const r = text.decode(Float32Array.from(rows.flat()), rows.length, 4, chars);
  assert.equal(r.text, "aab ");
  assert.ok(Math.abs(r.confidence - (Math.fround(0.8) + Math.fround(0.5) + Math.fround(0.7) * 2) / 4) < 1e-12);
  assert.deepEqual(text.decode(new Float32Array(8), 2, 4, chars), { text: "", confidence: 0 });
  assert.deepEqual(text.dictionary("x\r\ny\n\nz"), ["", "x", "y", "", "z", " "]);
});

test("detection tensor: padded on the right and at the bottom to multiples of 32 with zeros", () => {
  const img = { width: 70, height: 40, data: new Uint8Array(70 * 40 * 3).fill(255) };
  const t = text.detectTensor(img);
  assert.deepEqual(t.shape, [1, 3, 64, 96]);
  const at = (c, y, x) => t.data[(c * 64 + y) * 96 + x];
  const white = [0, 1, 2].map((c) => Math.fround((1 - [0.485, 0.456, 0.406][c]) / [0.229, 0.224, 0.225][c]));
  for (let c = 0; c < 3; c++) {
    assert.equal(at(c, 0, 0), white[c]);
    assert.equal(at(c, 39, 69), white[c]);
    // the first padded column and row, and the far corner
    assert.equal(at(c, 0, 70), 0);
    assert.equal(at(c, 40, 0), 0);
    assert.equal(at(c, 63, 95), 0);
  }
  // a strip thinner than 32 pixels is padded, not refused
  assert.deepEqual(text.detectTensor({ width: 400, height: 30, data: new Uint8Array(400 * 30 * 3) }).shape, [1, 3, 32, 416]);
  assert.throws(() => text.detectTensor({ width: 4, height: 4, data: new Uint8Array(47) }), { code: "argument" });
});

test("recognition batches: ordered by width with ties kept in order, at most 16 lines and 8192 columns, zeros to the widest", () => {
  // Line i is 8 * widths[i] wide and holds the value i + 1 everywhere.
  const batchOf = (widths) =>
    text.batchesOf(widths.map((w, i) => ({ data: new Float32Array(3 * 48 * 8 * w).fill(i + 1), shape: [1, 3, 48, 8 * w] })));
  const cases = [
    // widths (in eights), the lines of each batch, the width of each batch
    [[3, 1, 2, 1, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6], [[1, 3, 2, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16], [17, 4, 18]], [32, 48]],
    // 16 lines of 512 fill 8192 columns exactly; 17 do not
    [Array(17).fill(64), [[...Array(16).keys()], [16]], [512, 512]],
    // 3 x 2728 = 8184 fit, a fourth does not; 2 x 4096 fit, 3 x 4104 do not
    [[341, 341, 341, 341], [[0, 1, 2], [3]], [2728, 2728]],
    [[512, 512], [[0, 1]], [4096]],
    [[513, 513, 513], [[0], [1], [2]], [4104, 4104, 4104]],
    // widths that rise within a batch count at the widest: 1 x 8 + 1 x 8192 exceeds the limit
    [[1, 1024], [[0], [1]], [8, 8192]],
    [[], [], []],
  ];
  for (const [widths, groups, batchWidths] of cases) {
    const batches = batchOf(widths);
    assert.deepEqual(batches.map((b) => b.lines), groups, JSON.stringify(widths));
    assert.deepEqual(batches.map((b) => b.shape), groups.map((g, k) => [g.length, 3, 48, batchWidths[k]]));
  }
  const [first, second] = batchOf(cases[0][0]);
  const at = (b, n, c, y, x) => b.data[((n * 3 + c) * 48 + y) * b.shape[3] + x];
  // line 1 (8 wide) first: its own values, then zeros to the widest
  assert.equal(at(first, 0, 0, 0, 7), 2);
  assert.equal(at(first, 0, 0, 0, 8), 0);
  assert.equal(at(first, 0, 2, 47, 31), 0);
  // line 0 (24 wide): the last column of every channel's rows is its own
  assert.equal(at(first, 3, 2, 47, 23), 1);
  assert.equal(at(first, 3, 2, 47, 24), 0);
  // the widest of a group is not padded
  assert.equal(at(first, 15, 1, 20, 31), 17);
  assert.equal(at(second, 2, 2, 47, 47), 19);
  assert.equal(at(second, 1, 0, 0, 39), 5);
  assert.equal(at(second, 1, 0, 0, 40), 0);
});

test("recognition tensor: 48 high, the width in proportion up to a multiple of 8, a twentieth more in zeros, within 8192", () => {
  const img = { width: 4000, height: 20, data: new Uint8Array(4000 * 20 * 3).fill(255) };
  const cases = [
    // box width (20 high), inked width, tensor width
    [10, 24, 32],
    [1, 8, 16],
    [66, 160, 168],
    [67, 168, 184],
    [3000, 7200, 7560],
    [3300, 7920, 8192],
    [3410, 8184, 8192],
    [3413, 8192, 8192],
    [3414, 8192, 8192],
    [4000, 8192, 8192],
  ];
  for (const [bw, inked, width] of cases) {
    const t = text.recognizeTensor(img, { x: 0, y: 0, width: bw, height: 20 });
    assert.deepEqual(t.shape, [1, 3, 48, width], String(bw));
    assert.equal(t.data.length, 3 * 48 * width);
    // white is 1; the margin is 0, from the first column after the ink, in the last row of the last channel
    const row = (2 * 48 + 47) * width;
    assert.equal(t.data[row + inked - 1], 1, String(bw));
    if (width > inked) assert.equal(t.data[row + inked], 0, String(bw));
    assert.equal(t.data[row + width - 1], width > inked ? 0 : 1, String(bw));
  }
});

test("detection size: each side rounded up to 32; the limits hold for the padded size", () => {
  const cases = [
    // width, height, [h, w] or null when refused
    [1, 1, [32, 32]],
    [64, 32, [32, 64]],
    [65, 33, [64, 96]],
    [400, 30, [32, 416]],
    [8192, 32, [32, 8192]],
    [8193, 32, null],
    [32, 8193, null],
    // 3 × 2720 × 8192 values fit; 2721 rows pad to 2752, which do not, though 2721 would
    [8192, 2720, [2720, 8192]],
    [8192, 2721, null],
    [2721, 8192, null],
  ];
  for (const [w, h, want] of cases) {
    if (want) assert.deepEqual(text.detectSize(w, h), { h: want[0], w: want[1] }, `${w}x${h}`);
    else {
      assert.throws(() => text.detectSize(w, h), (e) => e.code === "argument" && /^The picture is too large to read text from \(at most 8192 pixels a side and 22369621 pixels in all/.test(e.message), `${w}x${h}`);
    }
  }
});

test("bilinear resize: identity, exact halving, a known enlargement", () => {
  const src = Uint8Array.from([0, 100, 200, 255]);
  assert.deepEqual(resizeBilinear(src, 4, 1, 1, 4, 1), src);
  // values the demonstration's picture library gives for the same resizes
  assert.deepEqual([...resizeBilinear(src, 4, 1, 1, 2, 1)], [71, 209]);
  const seven = Uint8Array.from([0, 100, 200, 255, 50, 10, 30]);
  assert.deepEqual([...resizeBilinear(seven, 7, 1, 1, 3, 1)], [86, 170, 26]);
  assert.deepEqual([...resizeBilinear(seven, 1, 7, 1, 1, 3)], [86, 170, 26]);
  assert.deepEqual([...resizeBilinear(Uint8Array.from([0, 255]), 2, 1, 1, 4, 1)], [0, 64, 191, 255]);
  assert.deepEqual([...resizeBilinear(Uint8Array.from([0, 255]), 1, 2, 1, 1, 4)], [0, 64, 191, 255]);
});

test("web replies are matched by id, frames read exactly, and a dying helper fails what waits", async () => {
  // Answers the two evals in reverse order, sends a frame whose bytes hold line feeds, then dies on load.
  const build = fakeBuild("web", "glimsel-web", String.raw`
out = sys.stdout.buffer
def say(s): out.write(s.encode() + b"\n"); out.flush()
say('{"event":"ready"}')
evals = []
for line in sys.stdin:
    f = line.split()
    i, cmd = f[0], f[1]
    if cmd == "open": say('{"id":%s,"ok":true}' % i)
    elif cmd == "eval":
        evals.append(i)
        if len(evals) == 2:
            say('{"id":%s,"value":"second"}' % evals[1]); say('{"event":"crashed"}'); say('{"id":%s,"value":{"n":1}}' % evals[0])
    elif cmd == "frame":
        out.write(b'{"id":%s,"frame":{"width":1,"height":2,"bytes":8}}\n' % i.encode()); out.write(b"\n\n{\n\x00\x01\n\n"); out.flush()
    elif cmd == "load": os._exit(3)
`);
  const page = await web.open({ build, timeout: 20000 });
  let crashed = 0;
  page.on("crashed", () => crashed++);
  const [a, b] = await Promise.all([page.eval("1"), page.eval("2")]);
  assert.deepEqual(a, { n: 1 });
  assert.equal(b, "second");
  assert.equal(crashed, 1);
  const f = await page.frame();
  assert.equal(f.width, 1);
  assert.equal(f.height, 2);
  assert.deepEqual(f.bytes, Buffer.from("\n\n{\n\x00\x01\n\n", "latin1"));
  await assert.rejects(page.load("http://127.0.0.1/"), (e) => e instanceof GlimselError && e.code === "exited" && /exit status 3/.test(e.message));
  await assert.rejects(page.eval("1"), { code: "exited" });
  assert.equal(await page.close(), 3);
});

test("a web helper that never answers: the call times out, a late reply is dropped", async () => {
  const build = fakeBuild("web", "glimsel-web", String.raw`
say = lambda s: (sys.stdout.write(s + "\n"), sys.stdout.flush())
say('{"event":"ready"}')
held = None
for line in sys.stdin:
    i, cmd = line.split()[:2]
    if cmd == "open": say('{"id":%s,"ok":true}' % i)
    elif cmd == "eval" and held is None: held = i
    elif cmd == "eval": say('{"id":%s,"value":"late"}' % held); say('{"id":%s,"value":"own"}' % i)
    elif cmd == "close": say('{"id":%s,"ok":true}' % i); break
`);
  const page = await web.open({ build });
  await assert.rejects(page.eval("1", { timeout: 300 }), { code: "timeout" });
  assert.equal(await page.eval("2", { timeout: 10000 }), "own");
  const ac = new AbortController();
  const p = page.eval("3", { signal: ac.signal });
  ac.abort();
  await assert.rejects(p, { code: "aborted" });
  assert.equal(await page.close(), 0);
});

test("a web helper without a display: its own message", async () => {
  const build = fakeBuild("web", "glimsel-web", `print('{"event":"error","error":"Website capture needs a desktop session."}'); sys.exit(1)`);
  await assert.rejects(web.open({ build }), { message: "Website capture needs a desktop session." });
  const missing = fakeBuild("web", "other", "");
  const tried = join(missing, "web", "glimsel-web");
  await assert.rejects(web.open({ build: missing }), (e) => e instanceof GlimselError && e.code === "spawn" && e.message.startsWith(`glimsel-web was not found at ${tried} (looked in the folder from the option build; set configure({ bin })`));
});

test("a recording whose helper dies mid-command fails the command, without a hang", async () => {
  const build = fakeBuild("capture", "glimsel-capture", String.raw`
print('{"state":"ready","width":64,"height":48,"format":"bgr0","token":"t1","source":"monitor","place":{"x":0,"y":0,"width":64,"height":48}}', flush=True)
line = sys.stdin.readline()
args = open(line.split(" ", 1)[1].strip(), "rb").read()
sys.stderr.write("got %d arguments\n" % (args.count(b"\0")))
os._exit(9)
`);
  const r = await capture.record({ build, timeout: 20000 });
  assert.equal(r.state, "ready");
  const rec = r.recording;
  assert.deepEqual(rec.ready, { width: 64, height: 48, format: "bgr0", token: "t1", source: "monitor", place: { x: 0, y: 0, width: 64, height: 48 } });
  await assert.rejects(rec.segment({ output: "/tmp/x.mp4" }), (e) => e.code === "exited" && /exit status 9/.test(e.message) && /got 2\d arguments/.test(e.message));
  await assert.rejects(rec.end(), { code: "exited" });
});

// A recording helper that answers in order, as the real one does. "closed" on
// the third "end"; a segment whose argument file names "late" is answered
// only when the next command comes.
// Each segment's "encoder" reports that it runs on the progress socket its arguments name.
const RECORDER = String.raw`
import json, socket
def say(m): print(json.dumps(m, separators=(",", ":")), flush=True)
encoders = []
def encoder_runs(path):
    a = open(path, "rb").read().split(b"\0")
    s = socket.socket(socket.AF_UNIX)
    s.connect(a[a.index(b"-progress") + 1][5:].decode())
    s.sendall(b"frame=0\nout_time_us=0\nprogress=continue\n")
    encoders.append(s)
say({"state": "ready", "width": 64, "height": 48, "format": "bgr0", "token": json.dumps(sys.argv[1:])})
ends, held = 0, False
for line in sys.stdin:
    line = line.strip()
    if held and line:
        say({"state": "segment"}); held = False
    if line.startswith("segment "):
        encoder_runs(line[8:])
        if b"late" in open(line[8:], "rb").read(): held = True
        else: say({"state": "segment"})
    elif line == "end":
        ends += 1
        if ends == 3: say({"state": "closed"}); time.sleep(60)
        say({"state": "ended", "code": ends})
    elif line == "quit": break
`;

test("recording commands called at once are answered in order, each with its own answer", async () => {
  const build = fakeBuild("capture", "glimsel-capture", RECORDER);
  const rec = (await capture.record({ build })).recording;
  const got = await Promise.all([rec.segment({ output: "/tmp/a.mp4" }), rec.end(), rec.segment({ output: "/tmp/b.mp4" }), rec.end()]);
  assert.deepEqual(got, [undefined, 1, undefined, 2]);
  assert.equal(await rec.quit(), 0);
});

test("a segment given up on: its late answer is not the next end's", async () => {
  const build = fakeBuild("capture", "glimsel-capture", RECORDER);
  const rec = (await capture.record({ build })).recording;
  await assert.rejects(rec.segment({ output: "/tmp/late.mp4" }, { timeout: 200 }), { code: "timeout" });
  assert.equal(await rec.end(), 1);
  assert.equal(await rec.quit(), 0);
});

test("the desktop closing the stream answers a waiting end at once, and every later command", async () => {
  const build = fakeBuild("capture", "glimsel-capture", RECORDER);
  const rec = (await capture.record({ build })).recording;
  let closed = 0;
  rec.on("closed", () => closed++);
  assert.equal(await rec.end(), 1);
  assert.equal(await rec.end(), 2);
  // The helper stays alive after "closed": only that line can answer before the long timeout.
  await assert.rejects(rec.end({ timeout: 50000 }), { code: "closed", message: "The desktop ended the recording." });
  assert.equal(closed, 1);
  await assert.rejects(rec.segment({ output: "/tmp/c.mp4" }, { timeout: 50000 }), { code: "closed" });
  await assert.rejects(rec.end({ timeout: 50000 }), { code: "closed" });
  process.kill(rec.pid, "SIGKILL");
  assert.equal(await rec.quit(), 137);
});

test("the restore token goes on as given, the empty one too", async () => {
  const build = fakeBuild("capture", "glimsel-capture", RECORDER);
  const base = ["record", "--fps", "30", "--cursor", "1", "--source", "monitor"];
  const cases = [
    [{}, base],
    [{ token: "" }, [...base, "--token", ""]],
    [{ token: "abc" }, [...base, "--token", "abc"]],
  ];
  for (const [opts, argv] of cases) {
    const rec = (await capture.record({ build, ...opts })).recording;
    assert.deepEqual(JSON.parse(rec.ready.token), argv, JSON.stringify(opts));
    assert.equal(await rec.quit(), 0);
  }
});

test("capture error lines become errors with the helper's code", async () => {
  const build = fakeBuild("capture", "glimsel-capture", `print('{"state":"error","code":"permission","error":"The desktop refused."}'); sys.exit(2)`);
  await assert.rejects(capture.screenshot("/tmp/none.png", { build }), (e) => e.code === "permission" && e.message === "The desktop refused." && e.status === 2);
  await assert.rejects(capture.record({ build }), { code: "permission" });
});

test("a text runner that dies mid-request, or stalls, fails the read", async () => {
  const dies = fakeBuild("models", "glimsel-text", `print("ready", flush=True); sys.stdin.readline(); os._exit(1)`);
  const picture = { width: 64, height: 32, data: new Uint8Array(64 * 32 * 3) };
  const reader = await text.open({ build: dies, models: await keysDir() });
  await assert.rejects(reader.read(picture), (e) => e.code === "exited" && /exit status 1/.test(e.message));
  await reader.close();
  const stalls = fakeBuild("models", "glimsel-text", `print("ready", flush=True); time.sleep(60)`);
  const slow = await text.open({ build: stalls, models: await keysDir() });
  await assert.rejects(slow.read(picture, { timeout: 300 }), { code: "timeout" });
  await slow.close();
  const refuses = fakeBuild("models", "glimsel-text", `print("error model The model file could not be opened.", flush=True); sys.exit(2)`);
  await assert.rejects(text.open({ build: refuses, models: await keysDir() }), { code: "model", message: "model The model file could not be opened." });
});

test("text reads called at once run one after another; one aborted while it waits leaves the runner alone", async () => {
  // Answers the first detection only once the gate file exists; every map is empty.
  const gate = join(mkdtempSync(join(tmpdir(), "glimsel-gate-")), "open");
  const build = fakeBuild("models", "glimsel-text", String.raw`
print("ready", flush=True)
seen = []
for line in sys.stdin:
    kind, inp, shape, out = line.rstrip("\n").split("\t")
    while not seen and not os.path.exists(${JSON.stringify(gate)}): time.sleep(0.01)
    seen.append(inp)
    n = 1
    for d in shape.split("x"): n *= int(d)
    open(out, "wb").write(bytes(4 * n // 3))
    print("ok 1x1x" + "x".join(shape.split("x")[2:]), flush=True)
open(${JSON.stringify(gate)} + ".count", "w").write(str(len(seen)))
`);
  const reader = await text.open({ build, models: await keysDir() });
  const picture = { width: 40, height: 20, data: new Uint8Array(40 * 20 * 3) };
  const first = reader.read(picture);
  const ac = new AbortController();
  const second = reader.read(picture, { signal: ac.signal });
  const third = reader.read({ width: 70, height: 20, data: new Uint8Array(70 * 20 * 3) });
  ac.abort();
  await assert.rejects(second, { code: "aborted" });
  writeFileSync(gate, "");
  assert.deepEqual(await first, []);
  assert.deepEqual(await third, []);
  assert.equal(await reader.close(), 0);
  assert.equal(readFileSync(gate + ".count", "utf8"), "2");
  await assert.rejects(reader.read(picture), { code: "closed", message: "The text reader is closed." });
});

async function keysDir() {
  const { mkdtempSync, writeFileSync } = await import("node:fs");
  const { tmpdir } = await import("node:os");
  const d = mkdtempSync(tmpdir() + "/glimsel-keys-");
  writeFileSync(d + "/text-keys.txt", "a\n");
  return d;
}

test("command line: usage faults exit 2, failures 1, each with one sentence", () => {
  const run = (...args) => spawnSync(process.execPath, [cli, ...args], { encoding: "utf8" });
  const usage = [
    [[], /Usage: glimsel COMMAND/],
    [["frobnicate"], /Unknown command "frobnicate"/],
    [["pack", "only-one"], /Usage: glimsel pack DIR OUT/],
    [["web", "http://x/", "o.png", "--width", "319"], /--width takes a whole number from 320 to 2560/],
    [["web", "http://x/", "o.png", "--height"], /--height needs a value/],
    [["record", "o.mp4", "--seconds", "0"], /--seconds takes a number/],
    [["ocr", "p.png", "--bogus"], /Unknown option --bogus/],
  ];
  for (const [args, message] of usage) {
    const r = run(...args);
    assert.equal(r.status, 2, args.join(" "));
    assert.match(r.stderr, message);
  }
  for (const name of ["screenshot", "record", "ocr", "cutout", "web", "pack", "extract"]) {
    const r = run(name, "--help");
    assert.equal(r.status, 0);
    assert.match(r.stdout, new RegExp(`^Usage: glimsel ${name} `));
  }
  const bad = run("ocr", "/nonexistent/picture.png", "--json");
  assert.equal(bad.status, 1);
  const line = JSON.parse(bad.stdout);
  assert.equal(line.ok, false);
  assert.match(line.error, /^Could not read \/nonexistent\/picture.png as a picture/);
  assert.equal(bad.stderr.trim().split("\n").filter((l) => !l.startsWith("glimsel: reading")).length, 1);
});
