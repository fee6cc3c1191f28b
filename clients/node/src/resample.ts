// Bilinear resizing of 8-bit pictures with a triangle filter widened when
// reducing, in 22-bit fixed point, horizontal pass first: the same numbers
// as the demonstration's Python reader gets from its picture library.

const BITS = 22;

interface Coeffs {
  bounds: Int32Array; // per output pixel: first input pixel, count
  k: Int32Array; // ksize weights per output pixel
  ksize: number;
}

function coeffs(inSize: number, outSize: number): Coeffs {
  const scale = inSize / outSize;
  const filterscale = Math.max(1, scale);
  const support = filterscale; // the triangle's support is 1
  const ksize = Math.ceil(support) * 2 + 1;
  const bounds = new Int32Array(outSize * 2);
  const k = new Int32Array(outSize * ksize);
  const w = new Float64Array(ksize);
  for (let xx = 0; xx < outSize; xx++) {
    const center = (xx + 0.5) * scale;
    const ss = 1 / filterscale;
    const xmin = Math.max(0, Math.trunc(center - support + 0.5));
    const xmax = Math.min(inSize, Math.trunc(center + support + 0.5)) - xmin;
    let ww = 0;
    for (let x = 0; x < xmax; x++) {
      const t = Math.abs((x + xmin - center + 0.5) * ss);
      w[x] = t < 1 ? 1 - t : 0;
      ww += w[x];
    }
    for (let x = 0; x < xmax; x++) {
      const v = ww !== 0 ? w[x] / ww : w[x];
      k[xx * ksize + x] = v < 0 ? Math.trunc(-0.5 + v * (1 << BITS)) : Math.trunc(0.5 + v * (1 << BITS));
    }
    bounds[xx * 2] = xmin;
    bounds[xx * 2 + 1] = xmax;
  }
  return { bounds, k, ksize };
}

function clip8(v: number): number {
  if (v >= 1 << (BITS + 8)) return 255;
  if (v <= 0) return 0;
  return Math.floor(v / (1 << BITS));
}

/** Resizes interleaved 8-bit pixels (channels per pixel) from w × h to ow × oh. */
export function resizeBilinear(src: Uint8Array, w: number, h: number, channels: number, ow: number, oh: number): Uint8Array {
  let cur = src;
  let cw = w;
  if (ow !== w) {
    const c = coeffs(w, ow);
    const out = new Uint8Array(ow * h * channels);
    for (let y = 0; y < h; y++) {
      const row = y * w * channels;
      for (let xx = 0; xx < ow; xx++) {
        const xmin = c.bounds[xx * 2];
        const n = c.bounds[xx * 2 + 1];
        const kb = xx * c.ksize;
        for (let ch = 0; ch < channels; ch++) {
          let ss = 1 << (BITS - 1);
          for (let x = 0; x < n; x++) ss += cur[row + (x + xmin) * channels + ch] * c.k[kb + x];
          out[(y * ow + xx) * channels + ch] = clip8(ss);
        }
      }
    }
    cur = out;
    cw = ow;
  }
  if (oh !== h) {
    const c = coeffs(h, oh);
    const out = new Uint8Array(cw * oh * channels);
    const stride = cw * channels;
    for (let yy = 0; yy < oh; yy++) {
      const ymin = c.bounds[yy * 2];
      const n = c.bounds[yy * 2 + 1];
      const kb = yy * c.ksize;
      for (let i = 0; i < stride; i++) {
        let ss = 1 << (BITS - 1);
        for (let y = 0; y < n; y++) ss += cur[(y + ymin) * stride + i] * c.k[kb + y];
        out[yy * stride + i] = clip8(ss);
      }
    }
    cur = out;
  }
  return cur === src ? Uint8Array.from(src) : cur;
}
