// The text reader's host side: picture to detection tensor, detection map to
// boxes, each box to a recognition tensor, boxes of like width read together,
// greedy decoding with the model's dictionary. glimsel-text only runs the two
// models.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { ask, closeRunner, modelFiles, modelText, runCall, startRunner, threadCount, type Runner } from "./models.js";
import { executable, modelsDir, type Locations } from "./paths.js";
import { decodeRgb, type Rgb } from "./picture.js";
import { resizeBilinear } from "./resample.js";

const NAME = "glimsel-text";

export type { Rgb } from "./picture.js";

/** One line of text with its box in picture pixels. */
export interface TextLine {
  text: string;
  box: { x: number; y: number; width: number; height: number };
  /** Mean probability of the characters read (0 when none). */
  confidence: number;
}

/** A picture: a file path, encoded bytes (PNG, JPEG, ...) or decoded RGB. */
export type Picture = string | Buffer | Rgb;

/** Decodes a picture into 8-bit RGB (alpha dropped). */
export async function loadRgb(picture: Picture): Promise<Rgb> {
  if (typeof picture === "object" && !Buffer.isBuffer(picture)) return picture;
  return decodeRgb(picture);
}

const MEAN = [0.485, 0.456, 0.406];
const STD = [0.229, 0.224, 0.225];

/** Limits of glimsel-text on one tensor: each dimension, and all values. */
const MAX_SIDE = 8192;
const MAX_VALUES = 1 << 26;

/** The detection tensor's height and width: the picture's, each rounded up to a multiple of 32. */
export function detectSize(width: number, height: number): { h: number; w: number } {
  const h = Math.max(32, Math.ceil(height / 32) * 32);
  const w = Math.max(32, Math.ceil(width / 32) * 32);
  if (h > MAX_SIDE || w > MAX_SIDE || 3 * h * w > MAX_VALUES) {
    throw new GlimselError(
      NAME,
      Codes.argument,
      `The picture is too large to read text from (at most ${MAX_SIDE} pixels a side and ${Math.floor(MAX_VALUES / 3)} pixels in all, each side rounded up to a multiple of 32).`,
    );
  }
  return { h, w };
}

/**
 * The detection tensor: the picture normalised, channels first, padded on the
 * right and at the bottom to multiples of 32 with zeros (the mean colour).
 */
export function detectTensor(img: Rgb): { data: Float32Array; shape: number[] } {
  checkRgb(img);
  const { h, w } = detectSize(img.width, img.height);
  const out = new Float32Array(3 * h * w);
  for (let c = 0; c < 3; c++) {
    for (let y = 0; y < img.height; y++) {
      for (let x = 0; x < img.width; x++) {
        const v = Math.fround(img.data[(y * img.width + x) * 3 + c] / 255);
        out[(c * h + y) * w + x] = (v - MEAN[c]) / STD[c];
      }
    }
  }
  return { data: out, shape: [1, 3, h, w] };
}

function checkRgb(img: Rgb): void {
  const { width, height, data } = img;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 || !data || data.length !== width * height * 3) {
    throw new GlimselError(NAME, Codes.argument, "The picture's pixels do not match its width and height.");
  }
}

/** Runs of set entries, joining runs split by gaps of at most minGap. */
export function spans(mask: boolean[], minGap: number): [number, number][] {
  const out: [number, number][] = [];
  let start = -1;
  let last = -1;
  mask.forEach((v, i) => {
    if (!v) return;
    if (start < 0) start = i;
    else if (i - last > minGap) {
      out.push([start, last + 1]);
      start = i;
    }
    last = i;
  });
  if (start >= 0) out.push([start, last + 1]);
  return out;
}

/** Text boxes from the detection map (probabilities, height × width), grown back by the detector's shrink. */
export function boxesOf(map: Float32Array, mh: number, mw: number, img: { width: number; height: number }): TextLine["box"][] {
  const limit = Math.fround(0.3);
  const text = (y: number, x: number) => map[y * mw + x] > limit;
  const rows: boolean[] = [];
  for (let y = 0; y < mh; y++) {
    let any = false;
    for (let x = 0; x < mw && !any; x++) any = text(y, x);
    rows.push(any);
  }
  const boxes: TextLine["box"][] = [];
  for (const [y0, y1] of spans(rows, 1)) {
    const cols: boolean[] = [];
    for (let x = 0; x < mw; x++) {
      let any = false;
      for (let y = y0; y < y1 && !any; y++) any = text(y, x);
      cols.push(any);
    }
    for (const [x0, x1] of spans(cols, 2 * (y1 - y0))) {
      const bh = y1 - y0;
      const bw = x1 - x0;
      const d = Math.trunc((bh * bw * 2.0) / (2 * (bh + bw)));
      const ya = Math.max(0, y0 - d);
      const yb = Math.min(img.height, y1 + d);
      const xa = Math.max(0, x0 - d);
      const xb = Math.min(img.width, x1 + d);
      // Text found in the padding alone lies outside the picture.
      if (xb <= xa || yb <= ya) continue;
      boxes.push({ x: xa, y: ya, width: xb - xa, height: yb - ya });
    }
  }
  return boxes;
}

/**
 * The recognition tensor of one box: the box resized to 48 pixels high and a
 * width in proportion (a multiple of 8, at most 8192), values in -1..1, then a
 * twentieth of that width in zeros on the right (within 8192): lines of small type
 * lose letters without it.
 */
export function recognizeTensor(img: Rgb, box: TextLine["box"]): { data: Float32Array; shape: number[] } {
  const { x, y, width: bw, height: bh } = box;
  const crop = new Uint8Array(bw * bh * 3);
  for (let r = 0; r < bh; r++) {
    for (let i = 0; i < bw * 3; i++) {
      // The picture went through floats (v / 255 * 255, cut to an integer) on the way.
      const v = img.data[((y + r) * img.width + x) * 3 + i];
      crop[r * bw * 3 + i] = Math.trunc(Math.fround(Math.fround(v / 255) * 255));
    }
  }
  const inked = Math.min(MAX_SIDE, Math.max(8, Math.ceil((48 * bw) / bh / 8) * 8));
  const width = Math.min(MAX_SIDE, inked + 8 * Math.ceil(inked / 160));
  const scaled = resizeBilinear(crop, bw, bh, 3, inked, 48);
  const out = new Float32Array(3 * 48 * width);
  for (let c = 0; c < 3; c++) {
    for (let r = 0; r < 48; r++) {
      for (let q = 0; q < inked; q++) {
        const v = Math.fround(scaled[(r * inked + q) * 3 + c] / 255);
        out[(c * 48 + r) * width + q] = Math.fround(Math.fround(v - 0.5) / 0.5);
      }
    }
  }
  return { data: out, shape: [1, 3, 48, width] };
}

/** A run of the recognition model reads at most 16 lines, and at most 8192 columns in all (lines × width). */
export const BATCH_LINES = 16;
export const BATCH_COLUMNS = 8192;

/** One run of the recognition model: which lines (indices into the tensors given), and its input. */
export interface Batch {
  lines: number[];
  data: Float32Array;
  shape: number[];
}

/**
 * Groups line tensors for the recognition model: ordered by width (ties in
 * their order), as many at a time as the limits allow (a line always fits
 * alone), each padded on the right with zeros to the widest of its group.
 */
export function batchesOf(tensors: { data: Float32Array; shape: number[] }[]): Batch[] {
  const order = tensors.map((_, i) => i).sort((a, b) => tensors[a].shape[3] - tensors[b].shape[3] || a - b);
  const batches: Batch[] = [];
  for (let k = 0; k < order.length; ) {
    let end = k + 1;
    while (end < order.length && end - k < BATCH_LINES && (end - k + 1) * tensors[order[end]].shape[3] <= BATCH_COLUMNS) end++;
    const lines = order.slice(k, end);
    k = end;
    const width = tensors[lines[lines.length - 1]].shape[3];
    const data = new Float32Array(lines.length * 3 * 48 * width);
    lines.forEach((i, n) => {
      const w = tensors[i].shape[3];
      for (let row = 0; row < 3 * 48; row++) data.set(tensors[i].data.subarray(row * w, (row + 1) * w), (n * 3 * 48 + row) * width);
    });
    batches.push({ lines, data, shape: [lines.length, 3, 48, width] });
  }
  return batches;
}

/** The dictionary: index 0 is the blank, then the key file's lines, then a space. */
export function dictionary(keysText: string): string[] {
  const lines = keysText.split(/\r\n|[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]/);
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return ["", ...lines, " "];
}

/** Greedy reading of a recognition output (steps × classes): repeats and blanks dropped. */
export function decode(scores: Float32Array, steps: number, classes: number, chars: string[]): { text: string; confidence: number } {
  let text = "";
  let prev = 0;
  let sum = 0;
  let n = 0;
  for (let t = 0; t < steps; t++) {
    let best = 0;
    let bestScore = scores[t * classes];
    for (let k = 1; k < classes; k++) {
      if (scores[t * classes + k] > bestScore) {
        best = k;
        bestScore = scores[t * classes + k];
      }
    }
    if (best !== prev && best !== 0) {
      text += chars[best] ?? "";
      sum += bestScore;
      n++;
    }
    prev = best;
  }
  return { text, confidence: n ? sum / n : 0 };
}

function shapeOf(reply: string): number[] {
  const dims = reply.split("x").map(Number);
  if (dims.length === 0 || dims.some((d) => !Number.isInteger(d) || d < 1)) {
    throw new GlimselError(NAME, Codes.protocol, `glimsel-text reported the shape "${reply}".`);
  }
  return dims;
}

function readFloats(path: string, count: number): Float32Array {
  const b = readFileSync(path);
  if (b.length < count * 4) throw new GlimselError(NAME, Codes.protocol, "glimsel-text wrote a shorter output than it reported.");
  if (b.byteOffset % 4 === 0) return new Float32Array(b.buffer, b.byteOffset, count);
  const copy = new Uint8Array(count * 4);
  copy.set(b.subarray(0, count * 4));
  return new Float32Array(copy.buffer);
}

/** What starting the reader takes. */
export interface TextOptions extends Locations, CallOptions {
  /** Threads of one model run (default: the CPUs, at most MAX_THREADS). */
  threads?: number;
  env?: NodeJS.ProcessEnv;
}

/** A running text reader; read() as often as needed, also several at once, then close(). */
export interface TextReader {
  read(picture: Picture, opts?: CallOptions): Promise<TextLine[]>;
  close(): Promise<number>;
  /** close() for `await using`. */
  [Symbol.asyncDispose](): Promise<void>;
}

/** Starts glimsel-text with the detection and recognition models. */
export async function open(opts: TextOptions = {}): Promise<TextReader> {
  // The client reads the key file; the runner reports a model file it cannot open.
  const dir = modelsDir(opts);
  const [keys] = modelFiles(NAME, dir, ["text-keys.txt"]);
  const [detect, recognize] = [join(dir, "text-detect.onnx"), join(dir, "text-recognize.onnx")];
  const chars = dictionary(modelText(NAME, keys));
  const runner: Runner = await startRunner(executable(NAME, opts), [detect, recognize, String(threadCount(opts.threads))], opts);
  const readLines = async (img: Rgb, call: CallOptions, file: (name: string) => string): Promise<TextLine[]> => {
    checkRgb(img);
    const { h, w } = detectSize(img.width, img.height);
    const [input, output] = [file("detect.f32"), file("detect.out")];
    const dshape = shapeOf(
      await ask(runner, ["detect", input, `1x3x${h}x${w}`, output], "Finding text", call, () => writeFileSync(input, detectTensor(img).data)),
    );
    const mh = dshape[dshape.length - 2];
    const mw = dshape[dshape.length - 1];
    const map = readFloats(output, mh * mw);
    const boxes = boxesOf(map, mh, mw, img);
    const lines: TextLine[] = new Array(boxes.length);
    const [batchIn, batchOut] = [file("lines.f32"), file("lines.out")];
    for (const batch of batchesOf(boxes.map((box) => recognizeTensor(img, box)))) {
      const rshape = shapeOf(
        await ask(runner, ["recognize", batchIn, batch.shape.join("x"), batchOut], "Reading lines", call, () => writeFileSync(batchIn, batch.data)),
      );
      if (rshape.length < 3 || rshape[0] !== batch.lines.length) {
        throw new GlimselError(NAME, Codes.protocol, `glimsel-text reported the shape "${rshape.join("x")}" for ${batch.lines.length} lines.`);
      }
      const classes = rshape[rshape.length - 1];
      const steps = rshape[rshape.length - 2];
      const scores = readFloats(batchOut, batch.lines.length * steps * classes);
      batch.lines.forEach((i, n) => {
        const { text, confidence } = decode(scores.subarray(n * steps * classes, (n + 1) * steps * classes), steps, classes, chars);
        lines[i] = { text, box: boxes[i], confidence };
      });
    }
    return lines;
  };
  return {
    read(picture: Picture, call: CallOptions = {}): Promise<TextLine[]> {
      return runCall(runner, "The text reader is closed.", async (file) => readLines(await loadRgb(picture), call, file));
    },
    close(): Promise<number> {
      return closeRunner(runner);
    },
    async [Symbol.asyncDispose](): Promise<void> {
      await closeRunner(runner);
    },
  };
}

/** Reads the text of one picture with a reader started for it. */
export async function read(picture: Picture, opts: TextOptions = {}): Promise<TextLine[]> {
  const reader = await open(opts);
  try {
    return await reader.read(picture, opts);
  } finally {
    await reader.close();
  }
}
