// Clicks and send through the client (run inside the Xvfb desktop; xdotool presses the buttons).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { capture } from "../dist/index.js";

test("clicks: left presses come back in order, other buttons do not", async () => {
  const seen = [];
  const clicks = capture.clicks({ timeout: 20000 });
  const first = clicks.next();
  // The watcher reports once its "ready" line came; press until the first click arrives.
  const presser = setInterval(() => {
    try {
      execFileSync("xdotool", ["mousemove", "11", "12", "click", "3", "click", "1"]);
    } catch {
      // the display is busy; next round
    }
  }, 500);
  seen.push((await first).value);
  clearInterval(presser);
  execFileSync("xdotool", ["mousemove", "40", "50", "click", "2", "click", "1", "mousemove", "60", "70", "click", "1"]);
  for await (const c of clicks) {
    if (c.x === 11) continue; // presses still queued from the first round
    seen.push(c);
    if (seen.length === 3) break;
  }
  assert.deepEqual(seen, [{ x: 11, y: 12 }, { x: 40, y: 50 }, { x: 60, y: 70 }]);
});

test("send: the line reaches a local socket; a socket nobody listens on is an error", async () => {
  const dir = mkdtempSync(join(tmpdir(), "glimsel-send-"));
  const path = join(dir, "host.sock");
  const got = new Promise((resolve) => {
    const server = createServer((s) => {
      let data = "";
      s.on("data", (d) => (data += d));
      s.on("end", () => {
        server.close();
        resolve(data);
      });
    });
    server.listen(path);
  });
  await new Promise((r) => setTimeout(r, 100));
  await capture.send(path, "show window 2");
  assert.equal(await got, "show window 2\n");
  await assert.rejects(capture.send(join(dir, "nobody.sock"), "x"), (e) => e.code === "send" && e.status === 1);
});
