// The host client of the Glimsel helpers.
export { GlimselError, Codes, type CallOptions } from "./errors.js";
export {
  configure,
  configuration,
  installedPrefix,
  buildDir,
  modelsDir,
  executable,
  archiveLibrary,
  type Locations,
} from "./paths.js";
export * as archive from "./archive.js";
export * as capture from "./capture.js";
export * as picker from "./picker.js";
export * as web from "./web.js";
export * as text from "./text.js";
export * as matte from "./matte.js";
