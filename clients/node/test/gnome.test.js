// The client's recording on GNOME's own portal back-end (run inside
// tests/harness/run.py gnome): GNOME's chooser answered through
// accessibility, an area segment whose frames are the area's pixels.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { promisify } from "node:util";
import { capture } from "../dist/index.js";

const run = promisify(execFile);
const PYTHON = "/usr/bin/python3";
const harness = process.env.GLIMSEL_HARNESS;
const [W, H] = (process.env.GLIMSEL_DESKTOP_SIZE ?? "640x360").split("x").map(Number);
const dir = mkdtempSync(join(tmpdir(), "glimsel-gnome-test-"));
after(() => rmSync(dir, { recursive: true, force: true }));

// A 4 x 3 grid of known colours over the whole screen.
const COLS = 4;
const ROWS = 3;
const COLOURS = ["#cc3366", "#2ec27e", "#3366cc", "#f6d32d", "#9141ac", "#e66100",
  "#1c71d8", "#26a269", "#a51d2d", "#63452c", "#c0bfbc", "#241f31"];

/** The block that holds x (or y): its edges lie at i * size // count. */
function block(v, size, count) {
  let i = 0;
  while (Math.floor(((i + 1) * size) / count) <= v) i++;
  return i;
}

function gridPixel(x, y) {
  const hex = COLOURS[(block(y, H, ROWS) * COLS + block(x, W, COLS)) % COLOURS.length];
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

async function gridWindow() {
  const p = spawn(PYTHON, [join(harness, "gnome_window.py"), "0", "glimsel grid", "grid", String(COLS), String(ROWS), ...COLOURS],
    { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    p.stdout.once("data", (d) => (String(d).startsWith("shown") ? resolve() : reject(new Error(String(d)))));
    p.once("exit", (code) => reject(new Error(`the grid window ended (${code})`)));
  });
  return p;
}

/** GNOME's chooser: its first row, then Share. */
async function share() {
  await run(PYTHON, [join(harness, "gnome_ui.py"), "select", "xdg-desktop-portal-gnome"], { timeout: 60000 });
  await run(PYTHON, [join(harness, "gnome_ui.py"), "press", "xdg-desktop-portal-gnome", "Share"], { timeout: 60000 });
}

test("an area recorded through GNOME's chooser holds the area's pixels", async () => {
  const window = await gridWindow();
  try {
    const [r] = await Promise.all([capture.record({ fps: 30, cursor: false, source: "monitor", timeout: 60000 }), share()]);
    assert.equal(r.state, "ready");
    const rec = r.recording;
    assert.deepEqual(rec.ready, { width: W, height: H, format: "bgr0", token: "", source: "monitor", place: { x: 0, y: 0, width: W, height: H } });
    const area = { x: 100, y: 50, width: 300, height: 200 };
    const out = join(dir, "area.mkv");
    await rec.segment({ output: out, codec: "ffv1", area });
    await new Promise((res) => setTimeout(res, 1000));
    assert.equal(await rec.end(), 0);
    assert.equal(await rec.quit(), 0);

    const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
      "-show_entries", "stream=nb_read_frames,width,height", "-of", "json", out], { encoding: "utf8" })).streams[0];
    assert.deepEqual([probe.width, probe.height], [area.width, area.height]);
    assert.ok(Number(probe.nb_read_frames) >= 20, `${probe.nb_read_frames} frames`);
    const raw = execFileSync("ffmpeg", ["-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
      { maxBuffer: 1 << 28 });
    const size = area.width * area.height * 3;
    assert.equal(raw.length, Number(probe.nb_read_frames) * size);
    const want = Buffer.alloc(size);
    for (let y = 0; y < area.height; y++) {
      for (let x = 0; x < area.width; x++) want.set(gridPixel(area.x + x, area.y + y), (y * area.width + x) * 3);
    }
    for (let at = 0; at < raw.length; at += size) {
      assert.ok(raw.subarray(at, at + size).equals(want), `frame ${at / size} is not the area's pixels`);
    }
  } finally {
    window.kill();
  }
});
