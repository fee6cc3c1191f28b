// Where the executables, the archive library and the models are. The main
// layout is a flat folder of executables (what cmake --install makes:
// PREFIX/bin/glimsel-*, the archive library in PREFIX/lib*); a build tree of
// this repository is the developer's fallback.
import { existsSync, readdirSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

/** Locations the client uses; each call's options, then configure(), then the environment. */
export interface Locations {
  /** The folder of the glimsel-* executables (PREFIX/bin of an installed tree). */
  bin?: string;
  /** A build directory of this repository (capture/, picker/, web/, models/, archive/ below it). */
  build?: string;
  /** The folder of text-detect.onnx, text-recognize.onnx, text-keys.txt and the matte model. */
  models?: string;
  /** The archive library file (libglimsel-archive.so.1). */
  archiveLib?: string;
}

const here = dirname(fileURLToPath(import.meta.url));
const packageDir = dirname(here);
let configured: Locations = {};
// How each executable path was chosen, for the message when it is missing.
const origins = new Map<string, string>();

/**
 * Sets locations for the whole process; each call's own options still come
 * first. A member given as undefined is forgotten; members not named stay.
 */
export function configure(loc: Locations): void {
  const next: Locations = { ...configured };
  for (const key of ["bin", "build", "models", "archiveLib"] as const) {
    if (key in loc) next[key] = loc[key] === undefined ? undefined : resolve(loc[key]!);
  }
  configured = next;
}

/** The locations configure() set, every member named (configure() of it restores them). */
export function configuration(): Locations {
  const { bin, build, models, archiveLib } = configured;
  return { bin, build, models, archiveLib };
}

/**
 * The prefix this client was installed into by cmake --install
 * (PREFIX/lib/node_modules/glimsel), or null when it lives elsewhere.
 */
export function installedPrefix(): string | null {
  const modules = dirname(packageDir);
  if (basename(modules) !== "node_modules" || basename(dirname(modules)) !== "lib") return null;
  return dirname(dirname(modules));
}

/** The build directory of this tree, when the client runs from clients/node of a checkout. */
function treeBuild(): string {
  return join(packageDir, "..", "..", "build");
}

const parts: Record<string, string> = {
  "glimsel-capture": "capture",
  "glimsel-picker": "picker",
  "glimsel-web": "web",
  "glimsel-text": "models",
  "glimsel-matte": "models",
};

interface Folder {
  /** A flat folder (bin) or a build tree (build). */
  dir: string;
  flat: boolean;
  origin: string;
}

/** The folder that names the executables, first that is set. */
function folder(loc: Locations): Folder | null {
  const choices: [string | undefined, boolean, string][] = [
    [loc.bin, true, "the option bin"],
    [loc.build, false, "the option build"],
    [configured.bin, true, "configure({ bin })"],
    [configured.build, false, "configure({ build })"],
    [process.env.GLIMSEL_BIN, true, "GLIMSEL_BIN"],
    [process.env.GLIMSEL_BUILD, false, "GLIMSEL_BUILD"],
  ];
  for (const [dir, flat, origin] of choices) {
    if (dir) return { dir: resolve(dir), flat, origin };
  }
  return null;
}

function inFolder(f: Folder, name: string): string {
  return f.flat ? join(f.dir, name) : join(f.dir, parts[name] ?? ".", name);
}

/**
 * Path of one executable: in the folder named by the options, configure() or
 * the environment; else in the prefix this client was installed into; else
 * in this tree's build directory.
 */
export function executable(name: string, loc: Locations = {}): string {
  let path: string;
  let origin: string;
  const f = folder(loc);
  const prefix = installedPrefix();
  if (f) {
    path = inFolder(f, name);
    origin = `the folder from ${f.origin}`;
  } else if (prefix && existsSync(join(prefix, "bin", name))) {
    path = join(prefix, "bin", name);
    origin = "the prefix this client is installed in";
  } else if (!prefix) {
    path = inFolder({ dir: resolve(treeBuild()), flat: false, origin: "" }, name);
    origin = "this tree's build directory, as nothing else was set";
  } else {
    path = join(prefix, "bin", name);
    origin = "the prefix this client is installed in, as nothing else was set";
  }
  origins.set(path, origin);
  return path;
}

/** Where an executable's path came from, for messages. */
export function whereFrom(path: string): string {
  return `looked in ${origins.get(path) ?? "the folder given"}`;
}

/** The build directory: the host's choice, GLIMSEL_BUILD, or build/ at the top of this tree. */
export function buildDir(loc: Locations = {}): string {
  return resolve(loc.build ?? configured.build ?? process.env.GLIMSEL_BUILD ?? treeBuild());
}

/** The models folder: the options, configure(), GLIMSEL_MODELS, or models/ in the set-up's npm cache. */
export function modelsDir(loc: Locations = {}): string {
  const cache = process.env.GLIMSEL_NPM_CACHE ?? "/var/cache/glimsel/npm";
  return resolve(loc.models ?? configured.models ?? process.env.GLIMSEL_MODELS ?? join(cache, "models"));
}

/** libglimsel-archive.so.1 in the library folders of a prefix (lib, lib64, lib/TRIPLET). */
function prefixLibrary(prefix: string): string | null {
  const name = "libglimsel-archive.so.1";
  const dirs = [join(prefix, "lib"), join(prefix, "lib64")];
  try {
    for (const e of readdirSync(join(prefix, "lib"), { withFileTypes: true })) {
      if (e.isDirectory() && e.name.endsWith("-linux-gnu")) dirs.push(join(prefix, "lib", e.name));
    }
  } catch {
    // no lib folder
  }
  for (const d of dirs) if (existsSync(join(d, name))) return join(d, name);
  return null;
}

/**
 * The archive library: the options, configure(), GLIMSEL_ARCHIVE_LIB; else
 * the one in the prefix of the executables' folder (PREFIX/bin), the build
 * tree's, the installed prefix's; else its SONAME for the loader's own path.
 */
export function archiveLibrary(loc: Locations = {}): string {
  const given = loc.archiveLib ?? configured.archiveLib ?? process.env.GLIMSEL_ARCHIVE_LIB;
  if (given) return resolve(given);
  const f = folder(loc);
  if (f?.flat) {
    const lib = prefixLibrary(dirname(f.dir));
    if (lib) return lib;
  }
  const built = join(f && !f.flat ? f.dir : treeBuild(), "archive", "libglimsel-archive.so");
  if (existsSync(built)) return resolve(built);
  const prefix = installedPrefix();
  const lib = prefix ? prefixLibrary(prefix) : null;
  return lib ?? "libglimsel-archive.so.1";
}

/** The background model: the one that outputs scores when the set-up made it, else the shipped one. */
export function matteModel(loc: Locations = {}): string {
  const dir = modelsDir(loc);
  for (const name of ["background-scores.onnx", "background.onnx"]) {
    if (existsSync(join(dir, name))) return join(dir, name);
  }
  return join(dir, "background.onnx");
}
