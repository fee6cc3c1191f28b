// Fake helpers for fault tests: a build directory whose executables are small
// scripts, or a flat folder of them (the shipped kit, dist/testing.js). Every
// folder made here is removed when the test process ends.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fakeHelpers } from "../dist/testing.js";

const made = [];
process.on("exit", () => {
  for (const d of made) rmSync(d, { recursive: true, force: true });
});

/** A temporary folder removed when the test process ends. */
export function tempDir(prefix = "glimsel-test-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  made.push(dir);
  return dir;
}

/** A build directory with one fake executable: PART/NAME running the given Python body. */
export function fakeBuild(part, name, python) {
  const dir = tempDir("glimsel-fake-");
  mkdirSync(join(dir, part));
  const file = join(dir, part, name);
  writeFileSync(file, `#!/usr/bin/python3\nimport sys, os, time\n${python}\n`);
  chmodSync(file, 0o755);
  return dir;
}

/** A flat folder of fake helpers (name to Python body), as a host's tests make it. */
export function fakeBin(scripts) {
  const f = fakeHelpers(scripts);
  made.push(f.bin);
  return f.bin;
}
