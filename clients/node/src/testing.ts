// Fake helpers for a host's own unit tests: a folder of small scripts that
// stand in for the glimsel-* executables and speak as much of their line
// protocols as a test needs.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** A helper's script: Python 3 source (sys, os, time and json imported), or Node source. */
export type FakeScript = string | { python: string } | { node: string };

/** A folder of fake helpers. */
export interface FakeHelpers {
  /** The folder; pass it as configure({ bin }) or as a call's `bin`. */
  bin: string;
  /** Removes the folder. */
  remove(): void;
}

/**
 * Writes each named helper (such as "glimsel-web") as an executable script
 * into a new folder under the system's temporary folder.
 */
export function fakeHelpers(scripts: Record<string, FakeScript>, opts: { python?: string } = {}): FakeHelpers {
  const bin = mkdtempSync(join(tmpdir(), "glimsel-fake-"));
  for (const [name, script] of Object.entries(scripts)) {
    if (name.includes("/") || name === "" || name === "." || name === "..") throw new Error(`Not a helper name: ${name}`);
    const text =
      typeof script === "object" && "node" in script
        ? `#!${process.execPath}\n${script.node}\n`
        : `#!${opts.python ?? "/usr/bin/python3"}\nimport sys, os, time, json\n${typeof script === "string" ? script : script.python}\n`;
    const file = join(bin, name);
    writeFileSync(file, text);
    chmodSync(file, 0o755);
  }
  return { bin, remove: () => rmSync(bin, { recursive: true, force: true }) };
}
