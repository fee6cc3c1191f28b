// The background matte's host side: picture to 1024 × 1024, mask back to the
// picture's size as its alpha, PNG out. glimsel-matte only runs the model.
import { closeSync, fstatSync, openSync, readSync, writeFileSync } from "node:fs";
import sharp from "sharp";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { basename, dirname } from "node:path";
import { ask, closeRunner, modelFiles, runCall, startRunner, threadCount } from "./models.js";
import { executable, matteModel, type Locations } from "./paths.js";
import { decodeRgb, unreadable, type Rgb } from "./picture.js";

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

// Where output pixel i of `to` samples a row or column of `from` pixels:
// bilinear about pixel centres, clamped at the edges.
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

/** A picture of `step` bytes a pixel; the first `channels` of them are resampled. */
interface Pixels {
  data: Uint8Array;
  width: number;
  height: number;
  step: number;
}

// Resamples `from` to the size of `to` about pixel centres (bilinear, across
// each row first, rounded to bytes at the end), the first `channels` bytes of
// each pixel; the other bytes of `to` stay. Two rows are held at a time.
function resample(from: Pixels, to: Pixels, channels: number): void {
  const { width: w, step } = from;
  const { width: ow, height: oh } = to;
  const x = centred(w, ow);
  const y = centred(from.height, oh);
  const lines = [new Float32Array(ow * channels), new Float32Array(ow * channels)];
  const held = [-1, -1];
  // Row r across; rows r and r + 1 go to different lines.
  const across = (r: number): Float32Array => {
    const line = lines[r & 1];
    if (held[r & 1] === r) return line;
    const src = from.data;
    for (let i = 0; i < ow; i++) {
      const a = (r * w + x.at[i]) * step;
      const b = (r * w + x.next[i]) * step;
      const f = x.frac[i];
      for (let k = 0; k < channels; k++) line[i * channels + k] = src[a + k] + (src[b + k] - src[a + k]) * f;
    }
    held[r & 1] = r;
    return line;
  };
  for (let r = 0; r < oh; r++) {
    const top = across(y.at[r]);
    const bottom = across(y.next[r]);
    const f = y.frac[r];
    for (let i = 0; i < ow; i++) {
      const o = (r * ow + i) * to.step;
      for (let k = 0; k < channels; k++) {
        const t = top[i * channels + k];
        to.data[o + k] = Math.round(t + (bottom[i * channels + k] - t) * f);
      }
    }
  }
}

// Three bytes a pixel, both sides at most SIDE, into `out`: SIDE x SIDE of
// four bytes, whose fourth is left as it is.
function enlarge(pic: Rgb, out: Buffer): Buffer {
  resample({ data: pic.data, width: pic.width, height: pic.height, step: 3 }, { data: out, width: SIDE, height: SIDE, step: 4 }, 3);
  return out;
}

// The 1024 x 1024 mask at the picture's size, about pixel centres both ways
// (as the picture is enlarged). Sharp's resize lands half a pixel off when
// enlarging and widens its filter when reducing: 0.0005 less mean IoU and
// 0.002 less on the worst picture of the benchmark's set.
function maskToSize(mask: Uint8Array, width: number, height: number): Buffer {
  const out = Buffer.allocUnsafe(width * height);
  resample({ data: mask, width: SIDE, height: SIDE, step: 1 }, { data: out, width, height, step: 1 }, 1);
  return out;
}

/**
 * The decoded picture with no side over 1024, for glimsel-matte's picture: a
 * longer side is reduced by sharp's linear kernel. A shorter one is enlarged
 * later (enlarge), since sharp's enlargement lands half a pixel off the
 * picture's own centres (which costs the mask about 0.003 IoU on enlarged
 * pictures, 0.007 on those enlarged one way and reduced the other).
 */
async function reduce(picture: Picture, pic: Rgb): Promise<Rgb> {
  const width = Math.min(pic.width, SIDE);
  const height = Math.min(pic.height, SIDE);
  if (width === pic.width && height === pic.height) return pic;
  try {
    const data = await sharp(pic.data, { raw: { width: pic.width, height: pic.height, channels: 3 } })
      .resize(width, height, { fit: "fill", kernel: "linear" })
      .raw({ depth: "uchar" })
      .toBuffer();
    return { data, width, height };
  } catch (e) {
    throw unreadable(picture, e);
  }
}

/** The picture as the 1024 × 1024 RGBA that glimsel-matte reads, with its own size. */
export async function rgba1024(picture: Picture): Promise<{ data: Buffer; width: number; height: number }> {
  const pic = await decodeRgb(picture);
  const data = enlarge(await reduce(picture, pic), Buffer.alloc(SIDE * SIDE * 4, 255));
  return { data, width: pic.width, height: pic.height };
}

// The whole mask file into `into`; false unless it holds exactly that many bytes.
function readMask(path: string, into: Buffer): boolean {
  const fd = openSync(path, "r");
  try {
    if (fstatSync(fd).size !== into.length) return false;
    for (let done = 0; done < into.length; ) {
      const n = readSync(fd, into, done, into.length - done, done);
      if (n === 0) return false;
      done += n;
    }
    return true;
  } finally {
    closeSync(fd);
  }
}

/** Starts glimsel-matte with the background model. */
export async function open(opts: MatteOptions = {}): Promise<Matte> {
  const given = opts.model ?? process.env.GLIMSEL_MATTE_MODEL;
  // A model named by the host is the runner's to report; the models folder's is checked here.
  const model = given ?? matteModel(opts);
  if (!given) modelFiles(NAME, dirname(model), [basename(model)]);
  const runner = await startRunner(executable(NAME, opts), [model, String(threadCount(opts.threads))], opts);
  // Shared by the calls: each fills the picture buffer at its turn and reads
  // the mask buffer as soon as it is answered, without waiting in between.
  const side = Buffer.alloc(SIDE * SIDE * 4, 255);
  const mask1024 = Buffer.alloc(SIDE * SIDE);
  const cut = async (picture: Picture, call: CallOptions, file: (name: string) => string): Promise<Cutout> => {
    // Decoded once: the same bytes are brought to 1024 x 1024 and take the mask.
    const pic = await decodeRgb(picture);
    const small = await reduce(picture, pic);
    const [input, output] = [file("picture.rgba"), file("mask.bin")];
    await ask(runner, [input, output], "Removing the background", call, () => writeFileSync(input, enlarge(small, side)));
    if (!readMask(output, mask1024)) {
      throw new GlimselError(NAME, Codes.protocol, "glimsel-matte wrote a mask of the wrong size.");
    }
    const mask = maskToSize(mask1024, pic.width, pic.height);
    const { width, height } = pic;
    const png = await sharp(pic.data, { raw: { width, height, channels: 3 } })
      .joinChannel(mask, { raw: { width, height, channels: 1 } })
      .png()
      .toBuffer();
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
