// The background matte's host side: picture to 1024 × 1024, mask back to the
// picture's size as its alpha, PNG out. glimsel-matte only runs the model.
import { readFileSync, writeFileSync } from "node:fs";
import sharp from "sharp";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { ask, closeRunner, runCall, startRunner } from "./models.js";
import { executable, matteModel, type Locations } from "./paths.js";

const NAME = "glimsel-matte";
const SIDE = 1024;

/** A picture: a file path or encoded bytes. */
export type Picture = string | Buffer;

/** What starting the matte takes. */
export interface MatteOptions extends Locations, CallOptions {
  /** The model file (default: the scores model of the set-up). */
  model?: string;
  threads?: number;
  env?: NodeJS.ProcessEnv;
}

/** The result of one cut-out. */
export interface Cutout {
  /** The picture with the background transparent, as PNG bytes. */
  png: Buffer;
  width: number;
  height: number;
  /** The mask at the picture's size, one byte a pixel (255 = subject). */
  mask: Buffer;
}

/** A running matte; cutout() as often as needed, also several at once, then close(). */
export interface Matte {
  cutout(picture: Picture, opts?: CallOptions): Promise<Cutout>;
  close(): Promise<number>;
}

async function rgba1024(picture: Picture): Promise<{ data: Buffer; width: number; height: number }> {
  try {
    const meta = await sharp(picture).metadata();
    const data = await sharp(picture)
      .removeAlpha()
      .ensureAlpha(1)
      .resize(SIDE, SIDE, { fit: "fill", kernel: "linear" })
      .raw({ depth: "uchar" })
      .toBuffer();
    if (!meta.width || !meta.height || data.length !== SIDE * SIDE * 4) throw new Error("unexpected picture layout");
    return { data, width: meta.width, height: meta.height };
  } catch (e) {
    const what = typeof picture === "string" ? picture : "the picture";
    throw new GlimselError("picture", Codes.argument, `Could not read ${what} as a picture: ${(e as Error).message}`);
  }
}

/** Starts glimsel-matte with the background model. */
export async function open(opts: MatteOptions = {}): Promise<Matte> {
  const model = opts.model ?? process.env.GLIMSEL_MATTE_MODEL ?? matteModel(opts);
  const runner = await startRunner(executable(NAME, opts), [model, String(opts.threads ?? 2)], opts);
  const cut = async (picture: Picture, call: CallOptions, file: (name: string) => string): Promise<Cutout> => {
    const pic = await rgba1024(picture);
    const [input, output] = [file("picture.rgba"), file("mask.bin")];
    await ask(runner, [input, output], "Removing the background", call, () => writeFileSync(input, pic.data));
    const mask1024 = readFileSync(output);
    if (mask1024.length !== SIDE * SIDE) {
      throw new GlimselError(NAME, Codes.protocol, "glimsel-matte wrote a mask of the wrong size.");
    }
    const mask = await sharp(mask1024, { raw: { width: SIDE, height: SIDE, channels: 1 } })
      .resize(pic.width, pic.height, { fit: "fill", kernel: "linear" })
      .extractChannel(0)
      .raw({ depth: "uchar" })
      .toBuffer();
    if (mask.length !== pic.width * pic.height) {
      throw new GlimselError("picture", Codes.protocol, "The mask could not be brought to the picture's size.");
    }
    const rgb = await sharp(picture).removeAlpha().toColourspace("srgb").raw({ depth: "uchar" }).toBuffer();
    const rgba = Buffer.allocUnsafe(pic.width * pic.height * 4);
    for (let i = 0, j = 0; i < mask.length; i++, j += 3) {
      rgba[i * 4] = rgb[j];
      rgba[i * 4 + 1] = rgb[j + 1];
      rgba[i * 4 + 2] = rgb[j + 2];
      rgba[i * 4 + 3] = mask[i];
    }
    const png = await sharp(rgba, { raw: { width: pic.width, height: pic.height, channels: 4 } }).png().toBuffer();
    return { png, width: pic.width, height: pic.height, mask };
  };
  return {
    cutout(picture: Picture, call: CallOptions = {}): Promise<Cutout> {
      return runCall(runner, "The matte is closed.", (file) => cut(picture, call, file));
    },
    close(): Promise<number> {
      return closeRunner(runner);
    },
  };
}

/** Cuts the background out of one picture with a matte started for it. */
export async function cutout(picture: Picture, opts: MatteOptions = {}): Promise<Cutout> {
  const m = await open(opts);
  try {
    return await m.cutout(picture, opts);
  } finally {
    await m.close();
  }
}
