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
import { ask, closeRunner, startRunner } from "../dist/models.js";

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
  const recs = [];
  for (const [i, line] of regions.entries()) {
    const [n, where, rshape] = line.split(" ");
    const [xy, wh] = [where.slice(0, where.lastIndexOf(",")), where.slice(where.lastIndexOf(",") + 1)];
    const [x, y] = xy.split(",").map(Number);
    const [w, h] = wh.split("x").map(Number);
    assert.deepEqual(boxes[i], { x, y, width: w, height: h });
    const rec = text.recognizeTensor(img, boxes[i]);
    assert.equal(rec.shape.join("x"), rshape);
    assert.deepEqual(Buffer.from(rec.data.buffer), readFileSync(join(work, `region-${n}.f32`)), `region ${n}`);
    recs.push(rec);
  }
  // Lines of like width are read together, on the same padded tensors.
  writeFileSync(join(work, "regions.txt"), regions.join("\n") + "\n");
  const groups = host("batches", join(work, "regions.txt"), work).trim().split("\n");
  const batches = text.batchesOf(recs);
  assert.equal(batches.length, groups.length);
  const texts = new Array(boxes.length);
  for (const [k, group] of groups.entries()) {
    const [, bshape, members] = group.split(" ");
    assert.equal(batches[k].shape.join("x"), bshape);
    assert.deepEqual(batches[k].lines, members.split(",").map(Number));
    assert.deepEqual(Buffer.from(batches[k].data.buffer), readFileSync(join(work, `batch-${k}.f32`)), `batch ${k}`);
    const outShape = await ask(runner, ["recognize", join(work, `batch-${k}.f32`), bshape, join(work, `batch-${k}.out`)], "recognize", {});
    const dims = outShape.split("x").map(Number);
    const theirs = host("decode", join(work, `batch-${k}.out`), outShape, join(models, "text-keys.txt")).split("\n").slice(0, dims[0]);
    const scores = floats(join(work, `batch-${k}.out`));
    for (const [n, i] of batches[k].lines.entries()) {
      const mine = text.decode(scores.subarray(n * dims[1] * dims[2], (n + 1) * dims[1] * dims[2]), dims[1], dims[2], chars);
      assert.equal(mine.text, theirs[n]);
      texts[i] = theirs[n];
    }
  }
  assert.equal(await closeRunner(runner), 0);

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

const svgPicture = (w, h, body, bg = "#ffffff") =>
  sharp(Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="${w}" height="${h}" fill="${bg}"/>${body}</svg>`)).png().toBuffer();

// Text that a cut to multiples of 32 loses: in the last rows or columns, or in a strip under 32 pixels.
const edgeCases = [
  // name, width, height, the text's element, background, the line read, the rows and the columns the ink lies in
  ["bottom", 1000, 60, `<text x="20" y="52" font-family="DejaVu Sans" font-size="28" fill="#101010">Happy typing days</text>`, "#ffffff", "Happy typing days", [30, 58], [0, 999]],
  ["right", 1010, 120, `<text x="1008" y="70" text-anchor="end" font-family="DejaVu Sans" font-size="26" fill="#101010">Right edge words</text>`, "#ffffff", "Right edge words", [0, 119], [760, 1009]],
  ["strip", 400, 30, `<text x="8" y="22" font-family="DejaVu Sans" font-size="20" fill="#101010">A strip of text</text>`, "#ffffff", "A strip of text", [0, 29], [0, 399]],
  ["corner, light on dark", 630, 50, `<text x="628" y="45" text-anchor="end" font-family="DejaVu Sans Mono" font-size="22" fill="#e8e8e8">$ make install</text>`, "#202428", "$ make install", [20, 49], [420, 629]],
];

test("text: lines at the right and bottom edges and in a thin strip are read, boxes inside the picture", async () => {
  const reader = await text.open();
  try {
    for (const [name, w, h, body, bg, want, inRows, inCols] of edgeCases) {
      const png = await svgPicture(w, h, body, bg);
      const img = await text.loadRgb(png);
      const rows = [h, -1];
      const cols = [w, -1];
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          if (Math.abs(img.data[(y * w + x) * 3] - img.data[0]) > 60) {
            rows[0] = Math.min(rows[0], y);
            rows[1] = Math.max(rows[1], y);
            cols[0] = Math.min(cols[0], x);
            cols[1] = Math.max(cols[1], x);
          }
        }
      }
      // The ink is where the case says, and a cut to multiples of 32 would lose some of it.
      assert.ok(rows[0] >= inRows[0] && rows[1] <= inRows[1] && cols[0] >= inCols[0] && cols[1] <= inCols[1], `${name}: ink at ${rows} ${cols}`);
      assert.ok(h < 32 || rows[1] >= Math.floor(h / 32) * 32 || cols[1] >= Math.floor(w / 32) * 32, `${name}: ink at ${rows} ${cols}`);
      const lines = await reader.read(png);
      assert.deepEqual(lines.map((l) => l.text), [want], name);
      const b = lines[0].box;
      assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.width <= w && b.y + b.height <= h, `${name}: ${JSON.stringify(b)}`);
      assert.ok(b.x <= cols[0] && b.x + b.width > cols[1] && b.y <= rows[0] && b.y + b.height > rows[1], `${name}: the box holds the ink: ${JSON.stringify(b)}`);
    }
  } finally {
    assert.equal(await reader.close(), 0);
  }
});

test("text: the padded detection tensor is the demonstration's reader's, byte for byte", async () => {
  for (const [name, w, h, body, bg] of edgeCases) {
    const file = join(work, `edge-${w}x${h}.png`);
    writeFileSync(file, await svgPicture(w, h, body, bg));
    const det = text.detectTensor(await text.loadRgb(file));
    const shape = host("detect-input", file, join(work, "ref-edge.f32")).trim();
    assert.equal(det.shape.join("x"), shape, name);
    assert.deepEqual(det.shape.slice(2), [Math.max(32, Math.ceil(h / 32) * 32), Math.ceil(w / 32) * 32], name);
    assert.ok(Buffer.from(det.data.buffer).equals(readFileSync(join(work, "ref-edge.f32"))), name);
  }
});

/** Eight different pictures: a word and a disc each, at places of their own. */
async function eightPictures() {
  const words = ["ALPHA ONE", "BRAVO 22", "CHARLIE 3", "DELTA FOUR", "ECHO 55", "FOXTROT SIX", "GOLF 777", "HOTEL EIGHT"];
  return Promise.all(
    words.map((word, i) =>
      svgPicture(
        300 + i * 23,
        140 + i * 9,
        `<circle cx="${220 + i * 20}" cy="${60 + i * 6}" r="${30 + i * 4}" fill="#c03020"/>
         <text x="${10 + i * 3}" y="${40 + i * 5}" font-family="DejaVu Sans" font-size="${22 + i}" fill="#101010">${word}</text>`,
        i % 2 ? "#f4f0e0" : "#d8e4f0",
      ).then((png) => ({ word, png })),
    ),
  );
}

test("text and matte: eight calls at once on one reader and on one matte give what eight calls one at a time give", async () => {
  const pictures = await eightPictures();
  const reader = await text.open();
  const m = await matte.open();
  try {
    const one = [];
    for (const p of pictures) one.push(await reader.read(p.png));
    const all = await Promise.all(pictures.map((p) => reader.read(p.png)));
    assert.deepEqual(all, one);
    for (const [i, p] of pictures.entries()) assert.ok(one[i].some((l) => l.text === p.word), `${p.word} in ${JSON.stringify(one[i].map((l) => l.text))}`);

    const cuts = [];
    for (const p of pictures) cuts.push(await m.cutout(p.png));
    const together = await Promise.all(pictures.map((p) => m.cutout(p.png)));
    for (const [i, c] of together.entries()) {
      assert.deepEqual([c.width, c.height], [cuts[i].width, cuts[i].height]);
      assert.ok(c.mask.equals(cuts[i].mask), `mask ${i}`);
      assert.ok(c.png.equals(cuts[i].png), `png ${i}`);
    }
    // each mask is its own picture's: no two alike
    assert.equal(new Set(cuts.map((c) => c.mask.toString("base64"))).size, 8);

    // close() lets the calls under way finish; calls after it are refused
    const late = reader.read(pictures[0].png);
    const closing = reader.close();
    assert.deepEqual(await late, one[0]);
    assert.equal(await closing, 0);
    await assert.rejects(reader.read(pictures[0].png), { code: "closed" });
  } finally {
    await reader.close();
    assert.equal(await m.close(), 0);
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
