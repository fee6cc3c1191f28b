// glimsel-picker: an area picked by the user over a picture of the desktop, or cut without a window.
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { runOnce } from "./helper.js";
import { executable, type Locations } from "./paths.js";

const NAME = "glimsel-picker";

/** An area in the desktop's logical coordinates, with its monitor. */
export interface Area {
  display: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The outcome of a pick. */
export type PickResult =
  | { state: "done"; intent: "image"; path: string; width: number; height: number; area: Area }
  | { state: "done"; intent: "record"; area: Area }
  | { state: "cancelled" };

/** Options of both commands. */
export interface PickerOptions extends Locations, CallOptions {
  /** A still picture of the whole desktop. */
  image?: string;
  env?: NodeJS.ProcessEnv;
}

/** What a pick takes. */
export interface PickOptions extends PickerOptions {
  /** "image" saves the area as a PNG at output; "record" only reports it. */
  mode?: "image" | "record";
  output?: string;
  /** Whether handles let the user adjust the area before Enter. */
  adjust?: boolean;
  /** One scripted drag (x0, y0, x1, y1), confirmed at once: for tests. */
  testDrag?: [number, number, number, number];
}

function run(args: string[], what: string, opts: PickerOptions, timeout: number): Promise<Record<string, unknown>> {
  return runOnce(NAME, executable(NAME, opts), args, what, opts, timeout, "The picker failed.");
}

/** Lets the user drag out an area; no timeout unless the caller sets one. */
export async function pick(opts: PickOptions = {}): Promise<PickResult> {
  const mode = opts.mode ?? "image";
  const args = ["pick"];
  if (mode === "record") args.push("--mode", "record");
  else if (opts.output) args.push("--output", opts.output);
  else throw new GlimselError(NAME, Codes.argument, "A picked picture needs an output path.");
  if (opts.adjust !== undefined) args.push("--adjust", opts.adjust ? "1" : "0");
  if (opts.image) args.push("--image", opts.image);
  if (opts.testDrag) args.push("--test-drag", opts.testDrag.join(","));
  const msg = await run(args, "Picking an area", opts, 0);
  return msg as unknown as PickResult;
}

/** The result of a cut-out. */
export interface CropResult {
  path: string;
  width: number;
  height: number;
}

/** Cuts an area (desktop coordinates) out of the picture into a PNG, without a window. */
export async function crop(area: Omit<Area, "display">, output: string, opts: PickerOptions = {}): Promise<CropResult> {
  const args = ["crop", "--output", output, "--x", String(area.x), "--y", String(area.y), "--w", String(area.width), "--h", String(area.height)];
  if (opts.image) args.push("--image", opts.image);
  const msg = await run(args, "Cutting the area", opts, 30000);
  return { path: String(msg.path), width: Number(msg.width), height: Number(msg.height) };
}
