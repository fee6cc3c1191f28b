// The archive library through koffi, and the pack and extract commands.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { GlimselError, archive } from "../dist/index.js";

const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));

function tree() {
  const dir = mkdtempSync(join(tmpdir(), "glimsel-archive-"));
  const src = join(dir, "app");
  mkdirSync(join(src, "sub", "deep"), { recursive: true });
  writeFileSync(join(src, "a.txt"), "alpha\n");
  writeFileSync(join(src, "empty.bin"), "");
  const big = Buffer.alloc(300000);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 9)) & 255;
  writeFileSync(join(src, "sub", "big.bin"), big);
  writeFileSync(join(src, "sub", "deep", "native.node"), "NATIVE");
  return { dir, src, big };
}

test("archive round trip: every file's bytes come back; unpacked files go beside it", () => {
  const { dir, src, big } = tree();
  const out = join(dir, "app.asar");
  archive.pack(src, out, { unpack: ["*.node"] });
  assert.equal(readFileSync(join(out + ".unpacked", "sub", "deep", "native.node"), "utf8"), "NATIVE");
  const a = archive.open(out);
  assert.equal(a.read("a.txt").toString(), "alpha\n");
  assert.equal(a.read("empty.bin").length, 0);
  assert.deepEqual(a.read("sub/big.bin"), big);
  assert.equal(a.read("sub/deep/native.node").toString(), "NATIVE");
  assert.throws(() => a.read("sub/missing.txt"), (e) => e instanceof GlimselError && e.code === "read");
  // names never reach outside the side directory, nor get cut at a zero byte
  writeFileSync(join(dir, "outside.txt"), "secret");
  assert.throws(() => a.read("../outside.txt"), { code: "read" });
  assert.throws(() => a.read("sub/../../outside.txt"), { code: "read" });
  assert.throws(() => a.read("a.txt\0junk"), { code: "argument" });
  a.close();
  assert.throws(() => a.read("a.txt"), { code: "closed" });
  a.close();
});

test("archive failures: a missing source, a file that is no archive", () => {
  const { dir } = tree();
  assert.throws(() => archive.pack(join(dir, "nothing"), join(dir, "x.asar")), { code: "pack" });
  writeFileSync(join(dir, "not.asar"), "this is not an archive");
  assert.throws(() => archive.open(join(dir, "not.asar")), { code: "open" });
  assert.throws(() => archive.open(join(dir, "absent.asar")), { code: "open" });
});

test("glimsel pack and extract", () => {
  const { dir, src, big } = tree();
  const out = join(dir, "cli.asar");
  const run = (...args) => spawnSync(process.execPath, [cli, ...args], { maxBuffer: 1 << 24 });
  const p = run("pack", src, out, "--unpack", "*.node", "**/big.bin", "--json");
  assert.equal(p.status, 0, p.stderr.toString());
  assert.deepEqual(JSON.parse(p.stdout), { ok: true, path: out });
  assert.equal(existsSync(join(out + ".unpacked", "sub", "big.bin")), true);
  const e = run("extract", out, "sub/big.bin");
  assert.equal(e.status, 0);
  assert.deepEqual(e.stdout, big);
  const to = join(dir, "a.copy");
  const f = run("extract", out, "a.txt", "--output", to);
  assert.equal(f.status, 0);
  assert.equal(readFileSync(to, "utf8"), "alpha\n");
  const missing = run("extract", out, "nope.txt");
  assert.equal(missing.status, 1);
  assert.equal(missing.stdout.length, 0);
  assert.match(missing.stderr.toString(), /glimsel: The archive has no readable file nope.txt\./);
});
