// The background matte's host side: picture to 1024 × 1024, mask back to the
// picture's size as its alpha, PNG out. glimsel-matte only runs the model.
import { readFileSync, writeFileSync } from "node:fs";
import sharp from "sharp";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { basename, dirname } from "node:path";
import { ask, closeRunner, modelFiles, runCall, startRunner, threadCount } from "./models.js";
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
  /** close() for `await using`. */
  [Symbol.asyncDispose](): Promise<void>;
}

// Where output pixel i of `to` samples a row or column of `from` pixels when
// enlarging: bilinear about pixel centres, clamped at the edges.
function centred(from: number, to: number): { at: Int32Array; next: Int32Array; frac: Float32Array } {
  const at = new Int32Array(to);
  const next = new Int32Array(to);
  const frac = new Float32Array(to);
  for (let i = 0; i < to; i++) {
    const c = Math.min(Math.max(((i + 0.5) * from) / to - 0.5, 0), from - 1);
    at[i] = Math.floor(c);
    next[i] = Math.min(at[i] + 1, from - 1);
    frac[i] = c - at[i];
  }
  return { at, next, frac };
}

// Four bytes a pixel, w x h, to SIDE x SIDE; both sides at most SIDE.
function enlarge(src: Buffer, w: number, h: number): Buffer {
  if (w === SIDE && h === SIDE) return src;
  const x = centred(w, SIDE);
  const y = centred(h, SIDE);
  const rows = new Float32Array(h * SIDE * 3);
  for (let r = 0; r < h; r++) {
    for (let i = 0; i < SIDE; i++) {
      const a = (r * w + x.at[i]) * 4;
      const b = (r * w + x.next[i]) * 4;
      const f = x.frac[i];
      const o = (r * SIDE + i) * 3;
      for (let k = 0; k < 3; k++) rows[o + k] = src[a + k] + (src[b + k] - src[a + k]) * f;
    }
  }
  const out = Buffer.alloc(SIDE * SIDE * 4, 255);
  for (let r = 0; r < SIDE; r++) {
    const a = y.at[r] * SIDE * 3;
    const b = y.next[r] * SIDE * 3;
    const f = y.frac[r];
    for (let i = 0; i < SIDE; i++) {
      const o = (r * SIDE + i) * 4;
      for (let k = 0; k < 3; k++) {
        const top = rows[a + i * 3 + k];
        out[o + k] = Math.round(top + (rows[b + i * 3 + k] - top) * f);
      }
    }
  }
  return out;
}

/**
 * The picture as the 1024 × 1024 RGBA that glimsel-matte reads, with its own
 * size. A side longer than 1024 is reduced by sharp's linear kernel; a shorter
 * one is enlarged here, since sharp's enlargement lands half a pixel off the
 * picture's own centres (which costs the mask about 0.003 IoU on enlarged
 * pictures, 0.007 on those enlarged one way and reduced the other).
 */
export async function rgba1024(picture: Picture): Promise<{ data: Buffer; width: number; height: number }> {
  try {
    const meta = await sharp(picture).metadata();
    if (!meta.width || !meta.height) throw new Error("unexpected picture layout");
    const w = Math.min(meta.width, SIDE);
    const h = Math.min(meta.height, SIDE);
    const reduced = await sharp(picture)
      .removeAlpha()
      .ensureAlpha(1)
      .resize(w, h, { fit: "fill", kernel: "linear" })
      .raw({ depth: "uchar" })
      .toBuffer();
    if (reduced.length !== w * h * 4) throw new Error("unexpected picture layout");
    return { data: enlarge(reduced, w, h), width: meta.width, height: meta.height };
  } catch (e) {
    const what = typeof picture === "string" ? picture : "the picture";
    throw new GlimselError("picture", Codes.argument, `Could not read ${what} as a picture: ${(e as Error).message}`);
  }
}

/** Starts glimsel-matte with the background model. */
export async function open(opts: MatteOptions = {}): Promise<Matte> {
  const given = opts.model ?? process.env.GLIMSEL_MATTE_MODEL;
  // A model named by the host is the runner's to report; the models folder's is checked here.
  const model = given ?? matteModel(opts);
  if (!given) modelFiles(NAME, dirname(model), [basename(model)]);
  const runner = await startRunner(executable(NAME, opts), [model, String(threadCount(opts.threads))], opts);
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
    async [Symbol.asyncDispose](): Promise<void> {
      await closeRunner(runner);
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
