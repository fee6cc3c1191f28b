// Where the executables, the archive library and the models are.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

/** Locations the client uses; every member may be set by the host. */
export interface Locations {
  /** The build directory holding capture/, picker/, web/, models/ and archive/. */
  build?: string;
  /** The directory of text-detect.onnx, text-recognize.onnx, text-keys.txt and the matte model. */
  models?: string;
}

const here = dirname(fileURLToPath(import.meta.url));

/** The build directory: the host's choice, GLIMSEL_BUILD, or build/ at the top of this tree. */
export function buildDir(loc: Locations = {}): string {
  return resolve(loc.build ?? process.env.GLIMSEL_BUILD ?? join(here, "..", "..", "..", "build"));
}

/** The models directory: the host's choice, GLIMSEL_MODELS, or models/ in the set-up's npm cache. */
export function modelsDir(loc: Locations = {}): string {
  const cache = process.env.GLIMSEL_NPM_CACHE ?? "/var/cache/glimsel/npm";
  return resolve(loc.models ?? process.env.GLIMSEL_MODELS ?? join(cache, "models"));
}

const parts: Record<string, string> = {
  "glimsel-capture": "capture",
  "glimsel-picker": "picker",
  "glimsel-web": "web",
  "glimsel-text": "models",
  "glimsel-matte": "models",
};

/** Path of one executable in the build directory. */
export function executable(name: string, loc: Locations = {}): string {
  return join(buildDir(loc), parts[name] ?? ".", name);
}

/** The background model: the one that outputs scores when the set-up made it, else the shipped one. */
export function matteModel(loc: Locations = {}): string {
  const dir = modelsDir(loc);
  for (const name of ["background-scores.onnx", "background.onnx"]) {
    if (existsSync(join(dir, name))) return join(dir, name);
  }
  return join(dir, "background.onnx");
}
