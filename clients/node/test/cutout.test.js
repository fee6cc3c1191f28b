// The cut-out with the real background model on pictures of known alpha: a
// figure, a product box, a star, a bottle and a ball on patterned or shaded
// backgrounds, each at its own size, through the client and the command line.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import sharp from "sharp";
import { matte } from "../dist/index.js";
import { composites, iou, make } from "./composites.js";
import { fakeBin, tempDir } from "./fake.js";

const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));
const work = mkdtempSync(join(tmpdir(), "glimsel-cutout-test-"));
const pictures = [];

before(async () => {
  for (const c of composites) pictures.push({ ...c, ...(await make(c)) });
});
after(() => rmSync(work, { recursive: true, force: true }));

const raw = (data, width, height, channels = 3) => sharp(data, { raw: { width, height, channels } }).png().toBuffer();

// A picture that is its own mirror image both ways.
function mirrored(w, h) {
  const data = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const mx = Math.min(x, w - 1 - x);
      const my = Math.min(y, h - 1 - y);
      for (let k = 0; k < 3; k++) data[(y * w + x) * 3 + k] = (mx * 37 + my * 11 + k * 50 + ((mx * my) % 7) * 20) % 256;
    }
  }
  return raw(data, w, h);
}

test("a picture enlarged to 1024 x 1024 keeps its centre: a mirrored picture stays mirrored", async () => {
  for (const [w, h] of [[700, 500], [1000, 3], [3, 1000], [1, 1], [2048, 512], [512, 1536]]) {
    const { data, width, height } = await matte.rgba1024(await mirrored(w, h));
    assert.deepEqual([data.length, width, height], [1024 * 1024 * 4, w, h]);
    for (let j = 0; j < 1024 * 1024; j++) {
      const m = 1024 * 1024 - 1 - j;
      if (data.readUInt32LE(j * 4) !== data.readUInt32LE(m * 4)) assert.fail(`${w}x${h}: pixel ${j} and its mirror ${m} differ`);
      if (data[j * 4 + 3] !== 255) assert.fail(`${w}x${h}: alpha ${data[j * 4 + 3]} at ${j}`);
    }
  }
});

test("enlarging twice over samples between pixel centres; 1024 stays; reducing is sharp's linear", async () => {
  // Columns of 100 and 200 in turn: output column i samples (i + 0.5) / 2 - 0.5.
  const cols = Buffer.alloc(512 * 4 * 3);
  for (let j = 0; j < 512 * 4; j++) cols.fill(j % 2 ? 200 : 100, j * 3, j * 3 + 3);
  const { data } = await matte.rgba1024(await raw(cols, 512, 4));
  const column = (i) => [...data.subarray(i * 4, i * 4 + 4)];
  const want = { 0: 100, 1: 125, 2: 175, 3: 175, 4: 125, 5: 125, 1021: 125, 1022: 175, 1023: 200 };
  for (const [i, v] of Object.entries(want)) assert.deepEqual(column(Number(i)), [v, v, v, 255], `column ${i}`);
  // every row alike: the picture's four rows are
  assert.ok(data.subarray(0, 4096).equals(data.subarray(1023 * 4096)));

  const same = Buffer.alloc(1024 * 1024 * 3);
  for (let j = 0; j < same.length; j++) same[j] = (j * 7919) % 251;
  const kept = await matte.rgba1024(await raw(same, 1024, 1024));
  for (let j = 0; j < 1024 * 1024; j++) {
    const px = [...kept.data.subarray(j * 4, j * 4 + 4)];
    if (px.join() !== [...same.subarray(j * 3, j * 3 + 3), 255].join()) assert.fail(`pixel ${j}: ${px}`);
  }

  const big = await mirrored(2400, 1800);
  const sharps = await sharp(big).removeAlpha().ensureAlpha(1).resize(1024, 1024, { fit: "fill", kernel: "linear" }).raw().toBuffer();
  assert.ok((await matte.rgba1024(big)).data.equals(sharps));
});

test("the mask comes back to the picture's size about pixel centres, enlarged one way and reduced the other", async () => {
  // Columns of 0 and 100 in turn plus rows of 0 and 120 in turn; 1024 to 2048
  // across samples column (x + 0.5) / 2 - 0.5, 1024 to 768 down row (y + 0.5) * 4 / 3 - 0.5.
  const bin = fakeBin({
    "glimsel-matte": `print("ready", flush=True)
mask = (bytes([0, 100] * 512) + bytes([120, 220] * 512)) * 512
for line in sys.stdin:
    inp, out = line.rstrip("\\n").split("\\t")
    open(out, "wb").write(mask); print("ok", flush=True)`,
  });
  const models = tempDir("glimsel-matte-model-");
  writeFileSync(join(models, "background.onnx"), "");
  const c = await matte.cutout(await raw(Buffer.alloc(2048 * 768 * 3, 90), 2048, 768), { bin, models });
  assert.deepEqual([c.width, c.height, c.mask.length], [2048, 768, 2048 * 768]);
  const across = { 0: 0, 1: 25, 2: 75, 3: 75, 4: 25, 2046: 75, 2047: 100 };
  const down = { 0: 20, 1: 60, 2: 100, 3: 20, 766: 60, 767: 100 };
  for (const [y, v] of Object.entries(down)) {
    for (const [x, h] of Object.entries(across)) assert.equal(c.mask[Number(y) * 2048 + Number(x)], h + v, `${x},${y}`);
  }
});

// Each subject's true alpha is its own drawing's; every IoU (alpha 128 and
// up) must reach 0.95. The measured ones are about 0.99.
const LOWEST = 0.95;

test("the client cuts each subject out of its background", async () => {
  const m = await matte.open();
  try {
    for (const p of pictures) {
      const c = await m.cutout(p.png);
      assert.deepEqual([c.width, c.height], [p.width, p.height]);
      const score = iou(c.mask, p.alpha);
      assert.ok(score >= LOWEST, `${p.name}: IoU ${score.toFixed(4)}`);
      // The PNG carries the same mask as its alpha.
      const { data, info } = await sharp(c.png).raw().toBuffer({ resolveWithObject: true });
      assert.equal(info.channels, 4);
      const alpha = Buffer.alloc(p.width * p.height);
      for (let i = 0; i < alpha.length; i++) alpha[i] = data[i * 4 + 3];
      assert.ok(alpha.equals(c.mask), p.name);
    }
  } finally {
    assert.equal(await m.close(), 0);
  }
});

test("the command line cuts each subject out as well", async () => {
  const run = promisify(execFile);
  for (const [i, p] of pictures.entries()) {
    const input = join(work, `picture-${i}.png`);
    const out = join(work, `cutout-${i}.png`);
    writeFileSync(input, p.png);
    const { stdout } = await run(process.execPath, [cli, "cutout", input, out, "--json"], { encoding: "utf8", timeout: 300000 });
    assert.deepEqual(JSON.parse(stdout), { ok: true, path: out, width: p.width, height: p.height });
    const { data, info } = await sharp(readFileSync(out)).raw().toBuffer({ resolveWithObject: true });
    assert.deepEqual([info.width, info.height, info.channels], [p.width, p.height, 4]);
    const alpha = Buffer.alloc(p.width * p.height);
    for (let j = 0; j < alpha.length; j++) alpha[j] = data[j * 4 + 3];
    const score = iou(alpha, p.alpha);
    assert.ok(score >= LOWEST, `${p.name}: IoU ${score.toFixed(4)}`);
  }
});
