// The archive library through koffi, and the pack and extract commands.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { GlimselError, archive } from "../dist/index.js";
import { tempDir } from "./fake.js";

const cli = fileURLToPath(new URL("../dist/cli.js", import.meta.url));

function tree() {
  const dir = tempDir("glimsel-archive-");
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

test("archive round trip: every file's bytes come back; unpacked files go beside it", async () => {
  const { dir, src, big } = tree();
  const out = join(dir, "app.asar");
  await archive.pack(src, out, { unpack: ["*.node"] });
  assert.equal(readFileSync(join(out + ".unpacked", "sub", "deep", "native.node"), "utf8"), "NATIVE");
  const a = await archive.open(out);
  assert.equal((await a.read("a.txt")).toString(), "alpha\n");
  assert.equal((await a.read("empty.bin")).length, 0);
  assert.deepEqual(await a.read("sub/big.bin"), big);
  assert.equal((await a.read("sub/deep/native.node")).toString(), "NATIVE");
  await assert.rejects(a.read("sub/missing.txt"), (e) => e instanceof GlimselError && e.code === "read");
  // names never reach outside the side directory, nor get cut at a zero byte
  writeFileSync(join(dir, "outside.txt"), "secret");
  await assert.rejects(a.read("../outside.txt"), { code: "read" });
  await assert.rejects(a.read("sub/../../outside.txt"), { code: "read" });
  await assert.rejects(a.read("a.txt\0junk"), { code: "argument" });
  await a.close();
  await assert.rejects(a.read("a.txt"), { code: "closed" });
  await a.close();
});

test("the *Sync calls give the same bytes on the caller's thread", () => {
  const { dir, src, big } = tree();
  const out = join(dir, "sync.asar");
  archive.packSync(src, out, { unpack: ["*.node"] });
  const a = archive.openSync(out);
  assert.equal(a.readSync("a.txt").toString(), "alpha\n");
  assert.deepEqual(a.readSync("sub/big.bin"), big);
  assert.equal(a.readSync("sub/deep/native.node").toString(), "NATIVE");
  assert.throws(() => a.readSync("sub/missing.txt"), { code: "read" });
  void a.close();
  assert.throws(() => a.readSync("a.txt"), { code: "closed" });
  assert.throws(() => archive.packSync(join(dir, "nothing"), join(dir, "x.asar")), { code: "pack" });
  assert.throws(() => archive.openSync(join(dir, "absent.asar")), { code: "open" });
});

test("reads run off the event loop: a read settles only after the loop has turned", async () => {
  const { dir, src, big } = tree();
  const out = join(dir, "app.asar");
  await archive.pack(src, out, { unpack: ["*.node"] });
  const a = await archive.open(out);
  for (const name of ["sub/big.bin", "sub/deep/native.node"]) {
    let settled = false;
    const p = a.read(name).finally(() => (settled = true));
    for (let i = 0; i < 20; i++) await Promise.resolve();
    assert.equal(settled, false, name);
    await p;
  }
  // close() waits for the reads under way, which still give their bytes
  const reads = [a.read("sub/big.bin"), a.read("a.txt")];
  const closed = a.close();
  await assert.rejects(a.read("a.txt"), { code: "closed" });
  assert.deepEqual(await reads[0], big);
  assert.equal((await reads[1]).toString(), "alpha\n");
  await closed;
});

test("list(): the header's files, then the unpacked ones, each in name order", async () => {
  const { dir, src } = tree();
  const out = join(dir, "app.asar");
  await archive.pack(src, out, { unpack: ["*.node", "a.txt"] });
  const a = await archive.open(out);
  assert.deepEqual(a.list(), [
    { name: "empty.bin", size: 0, unpacked: false },
    { name: "sub/big.bin", size: 300000, unpacked: false },
    { name: "a.txt", size: 6, unpacked: true },
    { name: "sub/deep/native.node", size: 6, unpacked: true },
  ]);
  await a[Symbol.asyncDispose]();
  await assert.rejects(a.read("a.txt"), { code: "closed" });
});

test("reading an unpacked file prints nothing; a missing one prints the library's own line", () => {
  const { dir, src } = tree();
  const out = join(dir, "app.asar");
  archive.packSync(src, out, { unpack: ["*.node"] });
  const index = fileURLToPath(new URL("../dist/index.js", import.meta.url));
  const script = `const { archive } = await import(${JSON.stringify(index)});
const a = await archive.open(${JSON.stringify(out)});
const name = process.argv[1];
try { process.stdout.write(await a.read(name)); } catch (e) { process.stdout.write(e.code); }
try { process.stdout.write(a.readSync(name)); } catch (e) { process.stdout.write(e.code); }
await a.close();`;
  const cases = [
    // name, standard output, standard error
    ["sub/deep/native.node", "NATIVENATIVE", ""],
    ["a.txt", "alpha\nalpha\n", ""],
    ["sub/missing.txt", "readread", "asar_read_file failed for 'sub/missing.txt': error.FileNotFound\n".repeat(2)],
  ];
  for (const [name, stdout, stderr] of cases) {
    const r = spawnSync(process.execPath, ["--input-type=module", "-e", script, name], { encoding: "utf8" });
    assert.deepEqual([r.status, r.stdout, r.stderr], [0, stdout, stderr], name);
  }
});

test("archive failures: a missing source, a file that is no archive", async () => {
  const { dir } = tree();
  await assert.rejects(archive.pack(join(dir, "nothing"), join(dir, "x.asar")), { code: "pack" });
  writeFileSync(join(dir, "not.asar"), "this is not an archive");
  await assert.rejects(archive.open(join(dir, "not.asar")), { code: "open" });
  await assert.rejects(archive.open(join(dir, "absent.asar")), { code: "open" });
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
