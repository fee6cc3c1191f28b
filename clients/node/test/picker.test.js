// glimsel-picker through the client on the Xvfb desktop (one 1024x768 monitor).
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { before, test } from "node:test";
import sharp from "sharp";
import { GlimselError, picker } from "../dist/index.js";

const dir = mkdtempSync(join(tmpdir(), "glimsel-picker-test-"));
const image = join(dir, "desktop.png");
// Every pixel tells where it is: red = x / 4, green = y / 3, blue 77.
const colour = (x, y) => [x >> 2, Math.floor(y / 3), 77];

before(async () => {
  const raw = Buffer.alloc(1024 * 768 * 3);
  for (let y = 0; y < 768; y++) for (let x = 0; x < 1024; x++) raw.set(colour(x, y), (y * 1024 + x) * 3);
  await sharp(raw, { raw: { width: 1024, height: 768, channels: 3 } }).png().toFile(image);
});

async function expectCut(path, x, y, w, h) {
  const { data, info } = await sharp(readFileSync(path)).removeAlpha().raw().toBuffer({ resolveWithObject: true });
  assert.deepEqual([info.width, info.height], [w, h]);
  for (const [dx, dy] of [[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1]]) {
    const at = (dy * w + dx) * 3;
    assert.deepEqual([...data.subarray(at, at + 3)], colour(x + dx, y + dy), `${dx},${dy}`);
  }
}

test("crop cuts the area out of the picture without a window", async () => {
  const out = join(dir, "crop.png");
  assert.deepEqual(await picker.crop({ x: 100, y: 50, width: 200, height: 120 }, out, { image }), { path: out, width: 200, height: 120 });
  await expectCut(out, 100, 50, 200, 120);
  await assert.rejects(picker.crop({ x: 2000, y: 50, width: 20, height: 20 }, out, { image }), (e) => e instanceof GlimselError && e.code === "area" && e.status === 2);
  await assert.rejects(picker.crop({ x: 0, y: 0, width: 20, height: 20 }, out, { image: join(dir, "missing.png") }), (e) => e.status === 2 && e.message.length > 0);
});

test("pick with a scripted drag: the image and the record intent", async () => {
  const out = join(dir, "pick.png");
  const img = await picker.pick({ image, output: out, testDrag: [10, 20, 110, 70], timeout: 60000 });
  assert.deepEqual(img, { state: "done", intent: "image", path: out, width: 100, height: 50, area: { display: 0, x: 10, y: 20, width: 100, height: 50 } });
  await expectCut(out, 10, 20, 100, 50);
  const rec = await picker.pick({ image, mode: "record", testDrag: [300, 200, 620, 440], timeout: 60000 });
  assert.deepEqual(rec, { state: "done", intent: "record", area: { display: 0, x: 300, y: 200, width: 320, height: 240 } });
  // too small to be a selection: the whole screen is left to the user
  const none = await picker.pick({ image, mode: "record", testDrag: [10, 10, 12, 12], timeout: 60000 });
  assert.deepEqual(none.area, { display: 0, x: 0, y: 0, width: 0, height: 0 });
  await assert.rejects(picker.pick({ image }), { code: "argument" });
});

test("a pick that nobody answers ends with the timeout", async () => {
  await assert.rejects(picker.pick({ image, mode: "record", timeout: 1500 }), { code: "timeout" });
});
