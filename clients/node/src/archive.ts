// The archive library's five C functions, called through koffi: the
// promise-returning calls run on koffi's worker threads, the *Sync ones on
// the caller's thread.
import { closeSync, lstatSync, openSync as openFd, readFileSync, readSync as readFd, readdirSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import koffi from "koffi";
import { Codes, GlimselError } from "./errors.js";
import { archiveLibrary, type Locations } from "./paths.js";

const LIB = "libglimsel-archive";

type Done<T> = (err: unknown, res: T) => void;
interface Fn<A extends unknown[], R> {
  (...args: A): R;
  async: (...args: [...A, Done<R>]) => void;
}

interface Api {
  pack: Fn<[string, string, string[] | null, number], number>;
  open: Fn<[string], unknown>;
  read: Fn<[unknown, string, [bigint]], unknown>;
  free: (buffer: unknown, size: bigint) => void;
  close: (handle: unknown) => void;
}

let api: Api | null = null;
let apiPath = "";

function load(loc: Locations): Api {
  const path = archiveLibrary(loc);
  if (api && apiPath === path) return api;
  let lib: koffi.IKoffiLib;
  try {
    lib = koffi.load(path);
  } catch (e) {
    throw new GlimselError(
      LIB,
      Codes.spawn,
      `The archive library could not be loaded from ${path} (set configure({ archiveLib }) or GLIMSEL_ARCHIVE_LIB to libglimsel-archive.so.1): ${(e as Error).message}`,
    );
  }
  const Handle = koffi.opaque("AsarArchive");
  api = {
    pack: lib.func("int32_t asar_pack(const char *src, const char *out, const char **patterns, int32_t count)"),
    open: lib.func("asar_open", koffi.pointer(Handle), ["const char *"]),
    read: lib.func("asar_read_file", "void *", [koffi.pointer(Handle), "const char *", koffi.out(koffi.pointer("uint64_t"))]),
    free: lib.func("void asar_free_buffer(void *buffer, uint64_t size)"),
    close: lib.func("asar_close", "void", [koffi.pointer(Handle)]),
  } as unknown as Api;
  apiPath = path;
  return api;
}

function onWorker<A extends unknown[], R>(fn: Fn<A, R>, ...args: A): Promise<R> {
  return new Promise<R>((resolve, reject) => {
    fn.async(...args, (err: unknown, res: R) => (err ? reject(err) : resolve(res)));
  });
}

/** What a pack takes besides the two paths. */
export interface PackOptions extends Locations {
  /** Files matching one of these patterns go to OUT.unpacked instead. */
  unpack?: string[];
}

function packArgs(sourceDir: string, output: string, opts: PackOptions): [string, string, string[] | null, number] {
  const patterns = opts.unpack ?? [];
  for (const s of [sourceDir, output, ...patterns]) {
    if (s.includes("\0")) throw new GlimselError(LIB, Codes.argument, "A path or pattern cannot hold a zero byte.");
  }
  return [sourceDir, output, patterns.length ? patterns : null, patterns.length];
}

function packed(ok: number, sourceDir: string, output: string): void {
  if (ok !== 1) {
    throw new GlimselError(LIB, "pack", `Could not pack ${sourceDir} into ${output}; the library's reason is on standard error.`);
  }
}

/** Packs a directory into an archive; rejects (the library's failure line on standard error) on failure. */
export async function pack(sourceDir: string, output: string, opts: PackOptions = {}): Promise<void> {
  const a = load(opts);
  packed(await onWorker(a.pack, ...packArgs(sourceDir, output, opts)), sourceDir, output);
}

/** pack() on the caller's thread. */
export function packSync(sourceDir: string, output: string, opts: PackOptions = {}): void {
  const a = load(opts);
  packed(a.pack(...packArgs(sourceDir, output, opts)), sourceDir, output);
}

/** One file of an archive. */
export interface Entry {
  /** Its path in the archive, "dir/file". */
  name: string;
  size: number;
  /** True for a file that was unpacked beside the archive (OUT.unpacked). */
  unpacked: boolean;
}

/** An open archive. */
export interface Archive {
  /** The bytes of one file ("dir/file"); rejects when it is not in the archive. */
  read(name: string): Promise<Buffer>;
  /** read() on the caller's thread. */
  readSync(name: string): Buffer;
  /** The files of the archive: its header's, then those unpacked beside it, each in name order. */
  list(): Entry[];
  /** Closes the archive once the reads under way are done; later reads fail with "closed". */
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}

/** An unpacked file's path in the side directory, when it is there; names never leave that directory. */
function unpackedPath(archivePath: string, name: string): string | null {
  const parts = name.split("/");
  if (parts.some((p) => p === "" || p === "." || p === "..") || name.includes("\0")) return null;
  const file = join(archivePath + ".unpacked", ...parts);
  try {
    return lstatSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

const MAX_HEADER = 104857600;

/** The packed files as the header lists them, name to size; null when the header cannot be read. */
function headerFiles(path: string): Map<string, number> | null {
  let fd = -1;
  try {
    fd = openFd(path, "r");
    const len = Buffer.alloc(8);
    if (readFd(fd, len, 0, 8, 0) !== 8) return null;
    const n = len.readBigUInt64LE(0);
    if (n > BigInt(MAX_HEADER)) return null;
    const text = Buffer.alloc(Number(n));
    if (readFd(fd, text, 0, text.length, 8) !== text.length) return null;
    const files = new Map<string, number>();
    const walk = (node: unknown, prefix: string) => {
      if (!node || typeof node !== "object") return;
      for (const [key, child] of Object.entries(node as Record<string, unknown>)) {
        if (!child || typeof child !== "object" || Array.isArray(child)) continue;
        const c = child as Record<string, unknown>;
        if (c.files !== undefined) walk(c.files, `${prefix}${key}/`);
        else if (typeof c.size === "number") files.set(prefix + key, c.size);
      }
    };
    walk((JSON.parse(text.toString("utf8")) as Record<string, unknown>).files, "");
    return files;
  } catch {
    return null;
  } finally {
    if (fd >= 0) closeSync(fd);
  }
}

/** The regular files below the side directory, "dir/file" to size. */
function unpackedFiles(archivePath: string): Entry[] {
  const out: Entry[] = [];
  const walk = (dir: string, prefix: string) => {
    let entries;
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      if (e.isDirectory()) walk(join(dir, e.name), `${prefix}${e.name}/`);
      else if (e.isFile()) out.push({ name: prefix + e.name, size: lstatSync(join(dir, e.name)).size, unpacked: true });
    }
  };
  walk(archivePath + ".unpacked", "");
  return out.sort((x, y) => (x.name < y.name ? -1 : x.name > y.name ? 1 : 0));
}

function opened(a: Api, path: string, handle: unknown): Archive {
  if (!handle) throw new GlimselError(LIB, "open", `Could not open the archive ${path}.`);
  // Names not in the header are looked for beside the archive first, so that
  // reading an unpacked file does not make the library report a failure.
  const header = headerFiles(path) ?? new Map<string, number>();
  let closed = false;
  let reads = 0;
  let drained: (() => void) | null = null;
  let closing: Promise<void> | null = null;
  const check = (name: string) => {
    if (closed) throw new GlimselError(LIB, "closed", "The archive is closed.");
    if (name.includes("\0")) throw new GlimselError(LIB, Codes.argument, "A file name in an archive cannot hold a zero byte.");
    return header.has(name) ? null : unpackedPath(path, name);
  };
  const take = (buf: unknown, size: [bigint], name: string): Buffer => {
    if (!buf) throw new GlimselError(LIB, "read", `The archive has no readable file ${name}.`);
    try {
      return Buffer.from(koffi.decode(buf, "uint8_t", Number(size[0])) as Uint8Array);
    } finally {
      a.free(buf, size[0]);
    }
  };
  const finish = () => {
    if (closed && reads === 0 && handle) {
      a.close(handle);
      handle = null;
      drained?.();
    }
  };
  const archive: Archive = {
    async read(name: string): Promise<Buffer> {
      const side = check(name);
      if (side) return readFile(side);
      const size: [bigint] = [0n];
      reads++;
      try {
        return take(await onWorker(a.read, handle, name, size), size, name);
      } finally {
        reads--;
        finish();
      }
    },
    readSync(name: string): Buffer {
      const side = check(name);
      if (side) return readFileSync(side);
      const size: [bigint] = [0n];
      return take(a.read(handle, name, size), size, name);
    },
    list(): Entry[] {
      const packedOnes = [...header].map(([name, size]) => ({ name, size, unpacked: false }));
      packedOnes.sort((x, y) => (x.name < y.name ? -1 : x.name > y.name ? 1 : 0));
      return [...packedOnes, ...unpackedFiles(path)];
    },
    close(): Promise<void> {
      closed = true;
      closing ??= new Promise<void>((resolve) => {
        drained = resolve;
        finish();
      });
      return closing;
    },
    [Symbol.asyncDispose](): Promise<void> {
      return archive.close();
    },
  };
  return archive;
}

/** Opens an archive for reading; read() also finds the files that were unpacked beside it. */
export async function open(path: string, loc: Locations = {}): Promise<Archive> {
  const a = load(loc);
  if (path.includes("\0")) throw new GlimselError(LIB, Codes.argument, "A path cannot hold a zero byte.");
  return opened(a, path, await onWorker(a.open, path));
}

/** open() on the caller's thread. */
export function openSync(path: string, loc: Locations = {}): Archive {
  const a = load(loc);
  if (path.includes("\0")) throw new GlimselError(LIB, Codes.argument, "A path cannot hold a zero byte.");
  return opened(a, path, a.open(path));
}
