// Pictures as the host side reads them: decoded once into 8-bit sRGB.
import sharp from "sharp";
import { Codes, GlimselError } from "./errors.js";

/** An 8-bit RGB picture. */
export interface Rgb {
  width: number;
  height: number;
  /** width × height × 3 bytes, rows top first. */
  data: Uint8Array;
}

/** The error for a picture (a file path or encoded bytes) that cannot be read. */
export function unreadable(picture: string | Buffer, e: unknown): GlimselError {
  const what = typeof picture === "string" ? picture : "the picture";
  return new GlimselError("picture", Codes.argument, `Could not read ${what} as a picture: ${(e as Error).message}`);
}

/** Decodes a file path or encoded bytes (PNG, JPEG, ...) into 8-bit RGB, alpha dropped. */
export async function decodeRgb(picture: string | Buffer): Promise<Rgb> {
  try {
    const { data, info } = await sharp(picture).removeAlpha().toColourspace("srgb").raw({ depth: "uchar" }).toBuffer({ resolveWithObject: true });
    if (info.channels !== 3 || data.length !== info.width * info.height * 3) throw new Error("unexpected picture layout");
    return { width: info.width, height: info.height, data: new Uint8Array(data.buffer, data.byteOffset, data.length) };
  } catch (e) {
    throw unreadable(picture, e);
  }
}
