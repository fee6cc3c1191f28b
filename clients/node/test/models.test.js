// The text reader and the matte with the real models: the text reader gives
// the demonstration's reader's numbers step by step, and its words.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import sharp from "sharp";
import { executable, matte, modelsDir, text } from "../dist/index.js";
import { ask, startRunner } from "../dist/models.js";

const source = process.env.GLIMSEL_SOURCE ?? fileURLToPath(new URL("../../..", import.meta.url));
const hostPy = join(source, "scripts", "demo.d", "models_host.py");
const host = (...args) => execFileSync("/usr/bin/python3", [hostPy, ...args], { encoding: "utf8" });
const work = mkdtempSync(join(tmpdir(), "glimsel-models-test-"));
const picture = join(work, "picture.png");
host("picture", picture);

const floats = (path) => {
  const b = readFileSync(path);
  return new Float32Array(b.buffer, b.byteOffset, b.length / 4);
};

test("text: every step matches the demonstration's reader on its picture", async () => {
  const img = await text.loadRgb(picture);
  const det = text.detectTensor(img);
  const shape = host("detect-input", picture, join(work, "ref-detect.f32")).trim();
  assert.equal(det.shape.join("x"), shape);
  assert.deepEqual(Buffer.from(det.data.buffer), readFileSync(join(work, "ref-detect.f32")));

  const models = modelsDir();
  const runner = await startRunner(executable("glimsel-text"), [join(models, "text-detect.onnx"), join(models, "text-recognize.onnx"), "2"], {});
  const mapShape = await ask(runner, ["detect", join(work, "ref-detect.f32"), shape, join(work, "detect.out")], "detect", {});
  const [, , mh, mw] = mapShape.split("x").map(Number);
  const regions = host("regions", picture, join(work, "detect.out"), mapShape, work).trim().split("\n");
  const boxes = text.boxesOf(floats(join(work, "detect.out")), mh, mw, img);
  assert.equal(boxes.length, regions.length);
  assert.ok(boxes.length >= 3, `${boxes.length} boxes`);
  const chars = text.dictionary(readFileSync(join(models, "text-keys.txt"), "utf8"));
  const texts = [];
  for (const [i, line] of regions.entries()) {
    const [n, where, rshape] = line.split(" ");
    const [xy, wh] = [where.slice(0, where.lastIndexOf(",")), where.slice(where.lastIndexOf(",") + 1)];
    const [x, y] = xy.split(",").map(Number);
    const [w, h] = wh.split("x").map(Number);
    assert.deepEqual(boxes[i], { x, y, width: w, height: h });
    const rec = text.recognizeTensor(img, boxes[i]);
    assert.equal(rec.shape.join("x"), rshape);
    assert.deepEqual(Buffer.from(rec.data.buffer), readFileSync(join(work, `region-${n}.f32`)), `region ${n}`);
    const outShape = await ask(runner, ["recognize", join(work, `region-${n}.f32`), rshape, join(work, `region-${n}.out`)], "recognize", {});
    const dims = outShape.split("x").map(Number);
    const mine = text.decode(floats(join(work, `region-${n}.out`)), dims[1], dims[2], chars);
    const theirs = host("decode", join(work, `region-${n}.out`), outShape, join(models, "text-keys.txt")).replace(/\n$/, "");
    assert.equal(mine.text, theirs);
    texts.push(theirs);
  }
  runner.helper.child.stdin.end();
  assert.equal(await runner.helper.exited, 0);

  // The whole reader gives the same lines, with the words the picture was drawn with.
  const lines = await text.read(picture);
  assert.deepEqual(lines.map((l) => l.text), texts);
  assert.deepEqual(lines.map((l) => l.box), boxes);
  for (const word of ["GLIMSEL READS TEXT", "Invoice 2026-0415", "Total: 42.50 EUR"]) {
    assert.ok(texts.includes(word), `"${word}" in ${JSON.stringify(texts)}`);
  }
  for (const l of lines.filter((l) => l.text.length > 0)) assert.ok(l.confidence > 0.5 && l.confidence <= 1, String(l.confidence));
});

test("text: a picture rendered with known words, read through one reader twice", async () => {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="200">
    <rect width="640" height="200" fill="#ffffff"/>
    <text x="30" y="80" font-family="DejaVu Sans" font-weight="bold" font-size="40" fill="#101010">HELLO WORLD 123</text>
    <text x="30" y="160" font-family="DejaVu Sans" font-size="36" fill="#202060">Node reads text</text></svg>`;
  const png = await sharp(Buffer.from(svg)).png().toBuffer();
  const reader = await text.open();
  try {
    for (let round = 0; round < 2; round++) {
      const lines = await reader.read(png);
      assert.deepEqual(lines.map((l) => l.text), ["HELLO WORLD 123", "Node reads text"]);
      assert.ok(lines[0].box.y < lines[1].box.y);
    }
  } finally {
    assert.equal(await reader.close(), 0);
  }
});

test("matte: the cut-out keeps the subject opaque and makes the background transparent", async () => {
  // The demonstration's picture: a red ball at 760,330 (radius 150) on a shaded background, a card on the left.
  const c = await matte.cutout(picture);
  assert.equal(c.width, 960);
  assert.equal(c.height, 640);
  const { data, info } = await sharp(c.png).raw().toBuffer({ resolveWithObject: true });
  assert.equal(info.channels, 4);
  const alpha = (x, y) => data[(y * info.width + x) * 4 + 3];
  for (const [x, y] of [[5, 5], [954, 5], [5, 634], [954, 634], [620, 600]]) {
    assert.ok(alpha(x, y) < 64, `background at ${x},${y}: ${alpha(x, y)}`);
  }
  for (const [x, y] of [[760, 330], [700, 300], [820, 400]]) {
    assert.ok(alpha(x, y) > 192, `ball at ${x},${y}: ${alpha(x, y)}`);
  }
  // the colours are the picture's own
  const orig = await sharp(picture).raw().toBuffer();
  const at = (760 * 1 + 330 * 960) * 3;
  assert.deepEqual([...data.subarray((330 * 960 + 760) * 4, (330 * 960 + 760) * 4 + 3)], [...orig.subarray(at, at + 3)]);
});

test("matte: errors of the runner reach the caller; the command line writes the PNG", async () => {
  await assert.rejects(matte.cutout(Buffer.from("not a picture")), { code: "argument" });
  await assert.rejects(matte.open({ model: join(work, "missing.onnx") }), (e) => e.code === "model" && e.status === 2);
  const out = join(work, "cli-cutout.png");
  const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));
  const r = JSON.parse(execFileSync(process.execPath, [cli, "cutout", picture, out, "--json"], { encoding: "utf8" }));
  assert.deepEqual(r, { ok: true, path: out, width: 960, height: 640 });
  const meta = await sharp(readFileSync(out)).metadata();
  assert.equal(meta.hasAlpha, true);
  const ocr = execFileSync(process.execPath, [cli, "ocr", picture], { encoding: "utf8" });
  assert.match(ocr, /^GLIMSEL READS TEXT$/m);
  writeFileSync(join(work, "done"), "");
});
