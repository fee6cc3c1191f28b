// One website in glimsel-web: id-matched replies, raw frames read exactly.
import { EventEmitter } from "node:events";
import sharp from "sharp";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { bounded, endedError, parseLine, send, start, stop, type Helper } from "./helper.js";
import { executable, type Locations } from "./paths.js";

const NAME = "glimsel-web";

/** One frame of the page: twice the viewport, 4 bytes a pixel (blue, green, red, alpha). */
export interface Frame {
  width: number;
  height: number;
  /** width × height × 4 bytes, rows top first. */
  bytes: Buffer;
}

/** A load that the website answered with an HTTP error status (400 or above). */
export class HttpError extends GlimselError {
  /** The status of the main document, such as 404. */
  readonly httpStatus: number;

  constructor(message: string, httpStatus: number) {
    super(NAME, "page", message);
    this.name = "HttpError";
    this.httpStatus = httpStatus;
  }
}

/** Where a finished load ended up. */
export interface Loaded {
  /** The document's address after redirects. */
  url: string;
  title: string;
}

/** What opening a page takes. */
export interface OpenOptions extends Locations, CallOptions {
  /** Viewport in CSS pixels: 320..2560 wide, 400..1600 high, at most 3,000,000 pixels (VIEWPORT). */
  width?: number;
  height?: number;
  /** A script that runs at the start of every document. */
  script?: string;
  /** Environment for the helper (it needs a display). */
  env?: NodeJS.ProcessEnv;
}

interface Pending {
  resolve: (v: Record<string, unknown>) => void;
  reject: (e: Error) => void;
}

/**
 * An open page. Events: "crashed" when the web process ended (the page object
 * stays usable), "exit" with the helper's status.
 */
export class Page extends EventEmitter {
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private failure: GlimselError | null = null;

  constructor(private readonly helper: Helper) {
    super();
  }

  /** Reads every line until the helper ends; answers the caller that each reply belongs to. */
  async pump(): Promise<void> {
    const h = this.helper;
    for (;;) {
      const line = await h.out.line();
      if (line === null) break;
      let msg: Record<string, unknown>;
      try {
        msg = parseLine(NAME, line);
      } catch (e) {
        this.failAll(e as GlimselError);
        h.child.kill("SIGKILL");
        break;
      }
      if (typeof msg.event === "string") {
        if (msg.event === "crashed") this.emit("crashed");
        continue;
      }
      const id = Number(msg.id);
      if (msg.frame !== undefined) {
        const f = msg.frame as { width: number; height: number; bytes: number };
        const bytes = await h.out.bytes(f.bytes);
        if (bytes === null) break;
        msg.frame = { width: f.width, height: f.height, bytes } satisfies Frame;
      }
      const p = this.pending.get(id);
      if (!p) continue;
      this.pending.delete(id);
      if (typeof msg.error === "string") p.reject(replyError(msg.error));
      else p.resolve(msg);
    }
    this.failAll(await endedError(h, "a page command was under way"));
    this.emit("exit", await h.exited);
  }

  private failAll(e: GlimselError): void {
    this.failure ??= e;
    for (const p of this.pending.values()) p.reject(e);
    this.pending.clear();
  }

  /** Sends one command and waits for the reply with its id. */
  request(words: string[], what: string, opts: CallOptions, timeout: number): Promise<Record<string, unknown>> {
    if (this.failure) return Promise.reject(this.failure);
    const id = this.nextId++;
    const answer = new Promise<Record<string, unknown>>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
    });
    try {
      send(this.helper, [String(id), ...words].join(" "));
    } catch (e) {
      this.pending.delete(id);
      return Promise.reject(e);
    }
    // A call given up on leaves the page open; its late reply is dropped.
    return bounded(NAME, what, opts, timeout, () => answer, () => this.pending.delete(id));
  }

  /**
   * Loads an http(s) URL or about:blank; resolves when the load ends, with
   * the document's address and title. An HTTP error status is an HttpError.
   */
  async load(url: string, opts: CallOptions = {}): Promise<Loaded> {
    await this.request(["load", b64(url)], `Loading ${url}`, opts, 60000);
    const where = await this.eval<Loaded | null>("({ url: location.href, title: document.title })", opts);
    return { url: String(where?.url ?? url), title: String(where?.title ?? "") };
  }

  /** Runs one expression in the page (awaited) and returns its JSON value. */
  async eval<T = unknown>(script: string, opts: CallOptions = {}): Promise<T> {
    const msg = await this.request(["eval", b64(script)], "The page script", opts, 30000);
    return msg.value as T;
  }

  /**
   * Runs a function in the page with arguments and returns its (awaited)
   * JSON value. The function travels as its source text: it sees only its
   * arguments (JSON values) and the page, none of the host's variables.
   */
  async evaluate<R, A extends unknown[]>(fn: ((...args: A) => R) | string, ...args: A): Promise<Awaited<R>> {
    return this.eval<Awaited<R>>(evaluation(fn, args));
  }

  /** The visible page as raw pixels. */
  async frame(opts: CallOptions = {}): Promise<Frame> {
    const msg = await this.request(["frame"], "The page frame", opts, 30000);
    return msg.frame as Frame;
  }

  /** A 720-pixel-wide JPEG of the visible page. */
  async preview(opts: CallOptions = {}): Promise<Buffer> {
    const msg = await this.request(["preview"], "The page preview", opts, 30000);
    const url = String(msg.value);
    const prefix = "data:image/jpeg;base64,";
    if (!url.startsWith(prefix)) {
      throw new GlimselError(NAME, Codes.protocol, "glimsel-web sent a preview that is not a JPEG data URL.");
    }
    return Buffer.from(url.slice(prefix.length), "base64");
  }

  /** Closes the page and waits for the helper to end; returns its exit status. */
  async close(opts: CallOptions = {}): Promise<number> {
    if (!this.failure) {
      try {
        await this.request(["close"], "Closing the page", opts, 10000);
      } catch {
        // The helper is stopped below either way.
      }
    }
    return stop(this.helper);
  }

  /** Closes the page (for `await using`). */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.close();
  }

  /** The helper's process id. */
  get pid(): number | undefined {
    return this.helper.child.pid;
  }
}

/** The expression that calls fn's source with the JSON of args. */
export function evaluation(fn: ((...args: never[]) => unknown) | string, args: unknown[]): string {
  if (typeof fn === "string") {
    if (args.length) throw new GlimselError(NAME, Codes.argument, "Arguments need a function, not an expression.");
    return fn;
  }
  if (typeof fn !== "function") throw new GlimselError(NAME, Codes.argument, "evaluate() takes a function or an expression.");
  let json: string;
  try {
    json = JSON.stringify(args);
  } catch (e) {
    throw new GlimselError(NAME, Codes.argument, `The arguments are not JSON: ${(e as Error).message}`);
  }
  return `(${fn.toString()}\n)(...${json})`;
}

function replyError(message: string): GlimselError {
  const http = /^The website returned HTTP (\d+)\.$/.exec(message);
  return http ? new HttpError(message, Number(http[1])) : new GlimselError(NAME, "page", message);
}

function b64(text: string): string {
  return Buffer.from(text, "utf8").toString("base64");
}

/** The viewports glimsel-web takes, in CSS pixels. */
export const VIEWPORT = { minWidth: 320, maxWidth: 2560, minHeight: 400, maxHeight: 1600, maxPixels: 3000000 } as const;

/** Throws the "argument" error for a viewport glimsel-web does not take. */
export function checkViewport(width: number, height: number): void {
  const v = VIEWPORT;
  const whole = Number.isInteger(width) && Number.isInteger(height);
  if (!whole || width < v.minWidth || width > v.maxWidth || height < v.minHeight || height > v.maxHeight || width * height > v.maxPixels) {
    throw new GlimselError(
      NAME,
      Codes.argument,
      `The viewport ${width} x ${height} is not supported: it takes whole numbers of CSS pixels, ${v.minWidth} to ${v.maxWidth} wide and ${v.minHeight} to ${v.maxHeight} high, at most 3,000,000 in all (2560 x 1171 fits, 2560 x 1440 does not).`,
    );
  }
}

/** Starts glimsel-web and opens a page at the viewport (default 1280 × 720). */
export async function open(opts: OpenOptions = {}): Promise<Page> {
  checkViewport(opts.width ?? 1280, opts.height ?? 720);
  const h = start(executable(NAME, opts), [], opts.env);
  const ready = async (): Promise<Page> => {
    const line = await h.out.line();
    if (line === null) throw await endedError(h, "starting");
    const msg = parseLine(NAME, line);
    if (msg.event !== "ready") {
      throw new GlimselError(NAME, "start", String(msg.error ?? `glimsel-web did not start: ${line}`));
    }
    const page = new Page(h);
    void page.pump();
    const words = ["open", String(opts.width ?? 1280), String(opts.height ?? 720)];
    if (opts.script) words.push(b64(opts.script));
    await page.request(words, "Opening the page", {}, 0);
    return page;
  };
  try {
    return await bounded(NAME, "Starting the website capture", opts, 30000, ready, () => h.child.kill("SIGKILL"));
  } catch (e) {
    await stop(h, 0);
    throw e;
  }
}

/** BGRA frame bytes (alpha premultiplied) as a PNG. */
export async function framePng(f: Frame): Promise<Buffer> {
  const rgba = Buffer.allocUnsafe(f.bytes.length);
  for (let i = 0; i < f.bytes.length; i += 4) {
    const a = f.bytes[i + 3];
    const un = (v: number) => (a === 255 || a === 0 ? v : Math.min(255, Math.round((v * 255) / a)));
    rgba[i] = un(f.bytes[i + 2]);
    rgba[i + 1] = un(f.bytes[i + 1]);
    rgba[i + 2] = un(f.bytes[i]);
    rgba[i + 3] = a;
  }
  return sharp(rgba, { raw: { width: f.width, height: f.height, channels: 4 } }).png().toBuffer();
}
