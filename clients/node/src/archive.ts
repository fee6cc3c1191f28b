// The archive library's five C functions, called through koffi.
import { existsSync, lstatSync, readFileSync } from "node:fs";
import { join } from "node:path";
import koffi from "koffi";
import { Codes, GlimselError } from "./errors.js";
import { buildDir, type Locations } from "./paths.js";

const LIB = "libglimsel-archive";

interface Api {
  pack: (src: string, out: string, patterns: string[] | null, count: number) => number;
  open: (path: string) => unknown;
  read: (handle: unknown, name: string, size: [bigint]) => unknown;
  free: (buffer: unknown, size: bigint) => void;
  close: (handle: unknown) => void;
}

let api: Api | null = null;
let apiPath = "";

/** The library file: GLIMSEL_ARCHIVE_LIB, the build's, or the installed one by its SONAME. */
function libraryPath(loc: Locations): string {
  if (process.env.GLIMSEL_ARCHIVE_LIB) return process.env.GLIMSEL_ARCHIVE_LIB;
  const built = join(buildDir(loc), "archive", "libglimsel-archive.so");
  return existsSync(built) ? built : "libglimsel-archive.so.1";
}

function load(loc: Locations): Api {
  const path = libraryPath(loc);
  if (api && apiPath === path) return api;
  let lib: koffi.IKoffiLib;
  try {
    lib = koffi.load(path);
  } catch (e) {
    throw new GlimselError(LIB, Codes.spawn, `The archive library could not be loaded from ${path}: ${(e as Error).message}`);
  }
  const Handle = koffi.opaque("AsarArchive");
  api = {
    pack: lib.func("int32_t asar_pack(const char *src, const char *out, const char **patterns, int32_t count)"),
    open: lib.func("asar_open", koffi.pointer(Handle), ["const char *"]),
    read: lib.func("asar_read_file", "void *", [koffi.pointer(Handle), "const char *", koffi.out(koffi.pointer("uint64_t"))]),
    free: lib.func("void asar_free_buffer(void *buffer, uint64_t size)"),
    close: lib.func("asar_close", "void", [koffi.pointer(Handle)]),
  } as Api;
  apiPath = path;
  return api;
}

/** What a pack takes besides the two paths. */
export interface PackOptions extends Locations {
  /** Files matching one of these patterns go to OUT.unpacked instead. */
  unpack?: string[];
}

/** Packs a directory into an archive; throws with the library's failure line on failure. */
export function pack(sourceDir: string, output: string, opts: PackOptions = {}): void {
  const a = load(opts);
  const patterns = opts.unpack ?? [];
  for (const s of [sourceDir, output, ...(opts.unpack ?? [])]) {
    if (s.includes("\0")) throw new GlimselError(LIB, Codes.argument, "A path or pattern cannot hold a zero byte.");
  }
  const ok = a.pack(sourceDir, output, patterns.length ? patterns : null, patterns.length);
  if (ok !== 1) {
    throw new GlimselError(LIB, "pack", `Could not pack ${sourceDir} into ${output}; the library's reason is on standard error.`);
  }
}

/** An open archive. */
export interface Archive {
  /** The bytes of one file ("dir/file"); throws when it is not in the archive. */
  read(name: string): Buffer;
  /** Closes the archive; later reads throw. */
  close(): void;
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

/** Opens an archive for reading; read() also finds the files that were unpacked beside it. */
export function open(path: string, loc: Locations = {}): Archive {
  const a = load(loc);
  let handle: unknown = a.open(path);
  if (!handle) {
    throw new GlimselError(LIB, "open", `Could not open the archive ${path}.`);
  }
  return {
    read(name: string): Buffer {
      if (!handle) throw new GlimselError(LIB, "closed", "The archive is closed.");
      if (name.includes("\0")) throw new GlimselError(LIB, Codes.argument, "A file name in an archive cannot hold a zero byte.");
      const size: [bigint] = [0n];
      const buf = a.read(handle, name, size);
      if (!buf) {
        const side = unpackedPath(path, name);
        if (side) return readFileSync(side);
        throw new GlimselError(LIB, "read", `The archive has no readable file ${name}.`);
      }
      try {
        const n = Number(size[0]);
        return Buffer.from(koffi.decode(buf, "uint8_t", n) as Uint8Array);
      } finally {
        a.free(buf, size[0]);
      }
    },
    close(): void {
      if (handle) a.close(handle);
      handle = null;
    },
  };
}
