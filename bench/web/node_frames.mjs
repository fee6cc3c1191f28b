// Frames as a Node host gets them: the client's page.frame() on the bench
// page, and the client's reader taking a 2560x1440 frame's bytes that
// web_bench writes in one call (the floor of the Node side).
//
//   node node_frames.mjs CLIENT_DIST BUILD URL ROUNDS
//
// Prints one JSON line per measurement.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [dist, build, url, rounds] = process.argv.slice(2);
const { web } = await import(pathToFileURL(join(dist, "index.js")).href);
const { StreamReader } = await import(pathToFileURL(join(dist, "reader.js")).href);
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const BYTES = 2560 * 1440 * 4;

const page = await web.open({ build, width: 1280, height: 720 });
await page.load(url);
await new Promise((r) => setTimeout(r, 500));
await page.frame();  // warm-up
for (let i = 0; i < Number(rounds); i++) {
  const t0 = process.hrtime.bigint();
  const f = await page.frame();
  const t = ms(t0);
  if (f.width !== 2560 || f.height !== 1440 || f.bytes.length !== BYTES) throw new Error("unexpected frame");
  console.log(JSON.stringify({ what: "node_frame", ms: t }));
}
await page.close();

// The floor: one write of the frame by a child, read whole by the client's reader.
const child = spawn(join(build, "bench", "web", "web_bench"), ["write", "wide", String(Number(rounds) + 1)],
  { stdio: ["pipe", "pipe", "inherit"] });
const reader = new StreamReader(child.stdout);
for (let i = 0; i <= Number(rounds); i++) {
  const t0 = process.hrtime.bigint();
  child.stdin.write("x");
  const bytes = await reader.bytes(BYTES);
  const t = ms(t0);
  if (bytes === null) throw new Error("web_bench ended early");
  if (i > 0) console.log(JSON.stringify({ what: "node_floor", ms: t }));
}
child.stdin.end();
