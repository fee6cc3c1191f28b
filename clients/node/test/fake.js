// Fake helpers for fault tests: a build directory whose executables are small scripts.
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** A build directory with one fake executable: PART/NAME running the given Python body. */
export function fakeBuild(part, name, python) {
  const dir = mkdtempSync(join(tmpdir(), "glimsel-fake-"));
  mkdirSync(join(dir, part));
  const file = join(dir, part, name);
  writeFileSync(file, `#!/usr/bin/python3\nimport sys, os, time\n${python}\n`);
  chmodSync(file, 0o755);
  return dir;
}
