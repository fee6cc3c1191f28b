// glimsel-capture: screenshots, recordings with their segments, clicks, send.
import { EventEmitter } from "node:events";
import { accessSync, constants, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, extname, join } from "node:path";
import { watchEncoder, type EncoderWatch, type Progress } from "./encoder.js";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { bounded, endedError, parseLine, runOnce, send as sendLine, start, stop, waitTurn, type Helper } from "./helper.js";
import { executable, type Locations } from "./paths.js";

const NAME = "glimsel-capture";

/** A rectangle on the desktop. */
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Options shared by every capture call. */
export interface CaptureOptions extends Locations, CallOptions {
  /** Environment for the helper (the desktop's bus and display). */
  env?: NodeJS.ProcessEnv;
}

function failure(msg: Record<string, unknown>, status: number | null = null): GlimselError {
  return new GlimselError(NAME, String(msg.code ?? "native"), String(msg.error ?? "The capture failed."), status);
}

/** Reads the one result line of a single-shot command and waits for the exit. */
function oneShot(args: string[], what: string, opts: CaptureOptions, timeout: number): Promise<Record<string, unknown>> {
  return runOnce(NAME, executable(NAME, opts), args, what, opts, timeout, "The capture failed.");
}

/** The outcome of a screenshot. */
export type ScreenshotResult = { state: "done"; path: string } | { state: "cancelled" };

/** Takes a screenshot through the desktop portal into output (a PNG file). */
export async function screenshot(
  output: string,
  opts: CaptureOptions & { interactive?: boolean } = {},
): Promise<ScreenshotResult> {
  const args = ["screenshot", "--output", output, "--interactive", opts.interactive ? "1" : "0"];
  const msg = await oneShot(args, "The screenshot", opts, 120000);
  if (msg.state === "cancelled") return { state: "cancelled" };
  if (msg.state !== "done") throw new GlimselError(NAME, Codes.protocol, `glimsel-capture answered a screenshot with ${JSON.stringify(msg)}.`);
  return { state: "done", path: String(msg.path) };
}

/** The outcome of a screenshot into memory. */
export type ScreenshotBuffer = { state: "done"; png: Buffer } | { state: "cancelled" };

/** Takes a screenshot through the desktop portal and returns the PNG bytes. */
export async function screenshotBuffer(opts: CaptureOptions & { interactive?: boolean } = {}): Promise<ScreenshotBuffer> {
  const dir = mkdtempSync(join(tmpdir(), "glimsel-shot-"));
  try {
    const r = await screenshot(join(dir, "shot.png"), opts);
    if (r.state === "cancelled") return r;
    return { state: "done", png: await readFile(r.path) };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

/** Delivers one line to a local stream socket; throws when it could not be delivered. */
export async function send(socket: string, line: string, opts: CaptureOptions = {}): Promise<void> {
  const h = start(executable(NAME, opts), ["send", socket, line], opts.env);
  const status = await bounded(NAME, "Sending the line", opts, 10000, () => h.exited, () => h.child.kill("SIGKILL"));
  if (status !== 0) {
    throw new GlimselError(NAME, "send", `The line could not be delivered to ${socket}.`, status);
  }
}

/** What the helper reported once the first frame was held. */
export interface Ready {
  width: number;
  height: number;
  /** Pixel byte order as FFmpeg names it ("bgr0", ...). */
  format: string;
  /** Restore token for the next recording ("" when none). */
  token: string;
  source?: "monitor" | "window" | "virtual";
  /** Where the stream is on the desktop, when the portal said. */
  place?: Rect;
}

/** What a recording takes. */
export interface RecordOptions extends CaptureOptions {
  fps?: number;
  cursor?: boolean;
  source?: "monitor" | "window" | "any";
  token?: string;
}

/** One segment's output. */
export interface SegmentOptions {
  /** The file FFmpeg writes. */
  output: string;
  /** "h264", "vp9" or "ffv1" (lossless MKV); by default VP9 for a .webm file, else H.264. */
  codec?: "h264" | "vp9" | "ffv1";
  /** x264 speed preset (default "ultrafast": the encoder keeps up on a busy machine). */
  preset?: string;
  /** Frames per second of the file; the recording's rate by default. */
  fps?: number;
  /** An area in desktop coordinates (from the picker) to crop out of the stream. */
  area?: Rect;
  /** The encoder program (default /usr/bin/ffmpeg). */
  ffmpeg?: string;
}

const FFMPEG = "/usr/bin/ffmpeg";

/** The codec a file gets when none is given: VP9 for WebM, H.264 for the rest (.mp4, .mkv, ...). */
export function codecFor(output: string): "h264" | "vp9" {
  return extname(output).toLowerCase() === ".webm" ? "vp9" : "h264";
}

/** A segment's progress event: frames written so far and the seconds they make. */
export interface SegmentProgress extends Progress {
  output: string;
}

/** Why a segment's encoder ended early: its file and its last lines on standard error. */
export interface EncoderFailure {
  output: string;
  lines: string[];
  /** Its exit code once known (a failed start ends the segment and knows it). */
  code: number | null;
}

/** The crop of an area in stream pixels: the stream's place maps to its frame. */
export function cropOf(area: Rect, ready: Pick<Ready, "width" | "height" | "place">): Rect {
  const place = ready.place ?? { x: 0, y: 0, width: ready.width, height: ready.height };
  const sx = ready.width / place.width;
  const sy = ready.height / place.height;
  const clampX = (v: number) => Math.min(ready.width, Math.max(0, v));
  const clampY = (v: number) => Math.min(ready.height, Math.max(0, v));
  const x0 = clampX(Math.round((area.x - place.x) * sx));
  const y0 = clampY(Math.round((area.y - place.y) * sy));
  const x1 = clampX(Math.round((area.x + area.width - place.x) * sx));
  const y1 = clampY(Math.round((area.y + area.height - place.y) * sy));
  // 4:2:0 video needs even sizes.
  const width = (x1 - x0) & ~1;
  const height = (y1 - y0) & ~1;
  if (width < 2 || height < 2) {
    throw new GlimselError(NAME, Codes.argument, "The area lies outside the recorded screen.");
  }
  return { x: x0, y: y0, width, height };
}

/** The encoder's argument list for one segment; progress is the socket it reports to. */
export function segmentArgs(ready: Ready, fps: number, o: SegmentOptions, progress?: string): string[] {
  const args = [o.ffmpeg ?? FFMPEG, "-hide_banner", "-loglevel", "error", "-y"];
  if (progress !== undefined) args.push("-progress", `unix:${progress}`);
  args.push("-f", "rawvideo", "-pixel_format", ready.format, "-video_size", `${ready.width}x${ready.height}`);
  args.push("-framerate", String(fps), "-i", "pipe:0");
  if (o.area) {
    const c = cropOf(o.area, ready);
    args.push("-vf", `crop=${c.width}:${c.height}:${c.x}:${c.y}`);
  }
  if (o.fps) args.push("-r", String(o.fps));
  switch (o.codec ?? codecFor(o.output)) {
    case "h264":
      args.push("-c:v", "libx264", "-preset", o.preset ?? "ultrafast", "-pix_fmt", "yuv420p");
      break;
    case "vp9":
      args.push("-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-pix_fmt", "yuv420p");
      break;
    case "ffv1":
      args.push("-c:v", "ffv1");
      break;
    default:
      throw new GlimselError(NAME, Codes.argument, `Unknown codec ${String(o.codec)}.`);
  }
  args.push(o.output);
  return args;
}

/** A command sent to the helper whose answer line has not come yet. */
interface Owed {
  answer: (msg: Record<string, unknown> | GlimselError) => void;
}

/**
 * A running recording. Events: "closed" when the desktop ended the stream,
 * "progress" (SegmentProgress) about twice a second while a segment is
 * written, "encoderFailed" (EncoderFailure) when a segment's encoder ended
 * before its input did, "exit" with the helper's status. Commands may be called while others wait:
 * they are sent one after another, in the order of the calls.
 */
export class Recording extends EventEmitter {
  /** Commands sent, oldest first: the helper answers each with one line, in order. */
  private owed: Owed[] = [];
  /** Settles when the last command called so far has been answered or given up. */
  private turn: Promise<void> = Promise.resolve();
  private dir = scratchDir();
  private count = 0;
  private closed: GlimselError | null = null;
  private gone: Promise<GlimselError> | null = null;
  /** What the helper and its encoder wrote on standard error since the last segment began. */
  private said = "";
  /** The progress socket of the segment last started. */
  private encoder: EncoderWatch | null = null;

  constructor(
    private readonly helper: Helper,
    readonly ready: Ready,
    private readonly fps: number,
  ) {
    super();
    helper.child.stderr.on("data", (d: Buffer) => {
      this.said = (this.said + d.toString("utf8")).slice(-4096);
    });
  }

  /** The last lines of standard error since the segment began. */
  private lastLines(): string[] {
    return this.said
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l)
      .slice(-5);
  }

  /** Reads the helper's lines for as long as it runs. */
  async pump(): Promise<void> {
    for (;;) {
      const line = await this.helper.out.line();
      if (line === null) break;
      let msg: Record<string, unknown>;
      try {
        msg = parseLine(NAME, line);
      } catch {
        continue;
      }
      if (msg.state === "closed") {
        // The helper ends now: nothing sent is answered any more.
        this.closed ??= new GlimselError(NAME, "closed", "The desktop ended the recording.");
        this.answerAll(this.closed);
        this.emit("closed");
        continue;
      }
      // The oldest command's answer; one given up on takes its late answer with it.
      this.owed.shift()?.answer(msg);
    }
    this.gone = endedError(this.helper, "recording");
    this.answerAll(await this.gone);
    const status = await this.helper.exited;
    rmSync(this.dir, { recursive: true, force: true });
    this.emit("exit", status);
  }

  private answerAll(e: GlimselError): void {
    const owed = this.owed;
    this.owed = [];
    for (const o of owed) o.answer(e);
  }

  /** Throws why no command can be sent any more. */
  private async mustRun(): Promise<void> {
    if (this.closed) throw this.closed;
    if (this.gone) throw await this.gone;
  }

  /** Sends one command at its turn; its timeout counts from then. */
  private async command(line: string, what: string, opts: CallOptions, timeout: number): Promise<Record<string, unknown>> {
    const before = this.turn;
    let done!: () => void;
    this.turn = new Promise<void>((resolve) => (done = resolve));
    try {
      await waitTurn(before, NAME, what, opts.signal);
      await this.mustRun();
      const answer = new Promise<Record<string, unknown>>((resolve, reject) => {
        this.owed.push({ answer: (m) => (m instanceof GlimselError ? reject(m) : resolve(m)) });
      });
      try {
        sendLine(this.helper, line);
      } catch (e) {
        this.owed.pop();
        throw e;
      }
      // A command given up on stays owed: its late answer is taken and dropped.
      const msg = await bounded(NAME, what, opts, timeout, () => answer, () => {});
      if (msg.state === "error") throw failure(msg);
      return msg;
    } finally {
      void before.then(done);
    }
  }

  /**
   * Starts writing a file: the argument file is written from the options.
   * Resolves once the encoder runs (its output is set up and takes frames);
   * an encoder that fails first (a file it cannot write, say) ends the
   * segment and rejects with the code "encoder" and its own words.
   */
  async segment(o: SegmentOptions, opts: CallOptions = {}): Promise<void> {
    await this.mustRun();
    const encoder = o.ffmpeg ?? FFMPEG;
    if (!runnable(encoder)) throw new GlimselError(NAME, Codes.argument, `The encoder ${encoder} is not an executable file.`);
    const n = ++this.count;
    const socket = join(this.dir, `segment-${n}.progress`);
    const args = segmentArgs(this.ready, this.fps, { ...o, codec: o.codec ?? codecFor(o.output) }, socket);
    for (const a of args) {
      if (a.includes("\0")) throw new GlimselError(NAME, Codes.argument, "An encoder argument holds a zero byte.");
    }
    const file = join(this.dir, `segment-${n}.args`);
    writeFileSync(file, args.join("\0") + "\0");
    const watch = await watchEncoder(socket, (p) => this.emit("progress", { output: o.output, ...p } satisfies SegmentProgress));
    let running = false;
    try {
      this.said = "";
      const msg = await this.command(`segment ${file}`, "Starting the segment", opts, 15000);
      if (msg.state !== "segment") throw new GlimselError(NAME, Codes.protocol, `glimsel-capture answered a segment with ${JSON.stringify(msg)}.`);
      running = true;
      // The helper ending meanwhile takes its encoder with it.
      const gone = this.helper.exited.then(() => "gone" as const);
      const how = await bounded(NAME, "Starting the encoder", opts, 30000, () => Promise.race([watch.started, gone]), () => {});
      if (how === "gone") {
        running = false;
        throw await (this.gone ?? endedError(this.helper, "starting the encoder"));
      }
      if (how === "running") {
        this.encoder = watch;
        void watch.finished.then((end) => end === "cut" && this.onEncoderEnded(o.output));
        return;
      }
      const code = await this.end();
      running = false;
      const lines = this.lastLines();
      this.emit("encoderFailed", { output: o.output, lines, code } satisfies EncoderFailure);
      const said = lines.length ? `: ${lines.join(" ")}` : ".";
      throw new GlimselError(basename(encoder), "encoder", `The encoder stopped at once (exit status ${code})${said}`, code);
    } catch (e) {
      watch.close();
      // An encoder that did not start in time is not left running.
      if (running) await this.end().catch(() => undefined);
      throw e;
    }
  }

  /** A running encoder closed its progress without finishing: tell the host what it said. */
  private onEncoderEnded(output: string): void {
    // Its last words on standard error may come just after the socket closed.
    setTimeout(() => this.emit("encoderFailed", { output, lines: this.lastLines(), code: null } satisfies EncoderFailure), 100);
  }

  /**
   * Ends the running segment; resolves with the encoder's exit code (-1 when
   * none ran) once its last progress event has been sent.
   */
  async end(opts: CallOptions = {}): Promise<number> {
    const msg = await this.command("end", "Ending the segment", opts, 30000);
    if (msg.state !== "ended" || !Number.isInteger(msg.code)) {
      throw new GlimselError(NAME, Codes.protocol, `glimsel-capture answered an end with ${JSON.stringify(msg)}.`);
    }
    const watch = this.encoder;
    this.encoder = null;
    if (watch) {
      // The encoder has exited: its socket is closed or about to be read to its end.
      let timer: NodeJS.Timeout | undefined;
      await Promise.race([watch.finished, new Promise((r) => (timer = setTimeout(r, 2000)))]);
      clearTimeout(timer);
      watch.close();
    }
    return msg.code as number;
  }

  /** The helper's process id. */
  get pid(): number | undefined {
    return this.helper.child.pid;
  }

  /**
   * Ends the recording (a running segment too) once the commands called
   * before it have their answers, and waits for the helper; returns its status.
   */
  async quit(opts: CallOptions = {}): Promise<number> {
    const before = this.turn;
    let done!: () => void;
    this.turn = new Promise<void>((resolve) => (done = resolve));
    try {
      await waitTurn(before, NAME, "Ending the recording", opts.signal);
      if (!this.closed && !this.gone) {
        try {
          sendLine(this.helper, "quit");
        } catch {
          // already gone: its status follows
        }
      }
      return await bounded(NAME, "Ending the recording", opts, 20000, () => this.helper.exited, () => this.helper.child.kill("SIGKILL"));
    } finally {
      void before.then(done);
    }
  }

  /** Ends the recording as quit() does (for `await using`). */
  async [Symbol.asyncDispose](): Promise<void> {
    await this.quit();
  }
}

/** The recording's scratch folder; under /tmp when TMPDIR is too long for its sockets' paths. */
function scratchDir(): string {
  // A socket's path holds at most 107 bytes: "/glimsel-segment-XXXXXX/segment-NNNNN.progress" takes 47.
  const base = Buffer.byteLength(tmpdir()) + 47 <= 107 ? tmpdir() : "/tmp";
  return mkdtempSync(join(base, "glimsel-segment-"));
}

function runnable(path: string): boolean {
  try {
    accessSync(path, constants.X_OK);
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

/** The outcome of starting a recording. */
export type RecordResult = { state: "ready"; recording: Recording } | { state: "cancelled" };

/** Starts a recording and waits until its first frame is held. */
export async function record(opts: RecordOptions = {}): Promise<RecordResult> {
  const fps = opts.fps ?? 30;
  const args = ["record", "--fps", String(fps), "--cursor", opts.cursor === false ? "0" : "1", "--source", opts.source ?? "monitor"];
  // An empty token asks the desktop for a first one.
  if (opts.token !== undefined) args.push("--token", opts.token);
  const h = start(executable(NAME, opts), args, opts.env);
  const work = async (): Promise<RecordResult> => {
    const line = await h.out.line();
    if (line === null) throw await endedError(h, "starting the recording");
    const msg = parseLine(NAME, line);
    if (msg.state === "cancelled") {
      await h.exited;
      return { state: "cancelled" };
    }
    if (msg.state === "error") throw failure(msg, await h.exited);
    if (msg.state !== "ready") {
      throw new GlimselError(NAME, String(msg.state ?? Codes.protocol), `The recording ended before it started (${String(msg.state)}).`);
    }
    const ready: Ready = {
      width: Number(msg.width),
      height: Number(msg.height),
      format: String(msg.format),
      token: String(msg.token ?? ""),
    };
    if (typeof msg.source === "string") ready.source = msg.source as Ready["source"];
    if (msg.place && typeof msg.place === "object") ready.place = msg.place as Rect;
    const rec = new Recording(h, ready, fps);
    void rec.pump();
    return { state: "ready", recording: rec };
  };
  try {
    return await bounded(NAME, "Starting the recording", opts, 120000, work, () => h.child.kill("SIGKILL"));
  } catch (e) {
    await stop(h, 0);
    throw e;
  }
}

/** One press of the left button. */
export interface Click {
  x: number;
  y: number;
}

/**
 * Watches left-button presses (X11 only). Iterate with for await; leaving the
 * loop sends "quit" to the watcher.
 */
export async function* clicks(opts: CaptureOptions = {}): AsyncGenerator<Click, void, undefined> {
  const h = start(executable(NAME, opts), ["clicks"], opts.env);
  let onAbort: (() => void) | undefined;
  try {
    const first = await bounded(NAME, "Starting the click watcher", opts, 20000, () => h.out.line(), () => h.child.kill("SIGKILL"));
    if (first === null) throw await endedError(h, "starting the click watcher");
    const msg = parseLine(NAME, first);
    if (msg.state === "error") throw failure(msg, await h.exited);
    onAbort = () => void stop(h, 500);
    opts.signal?.addEventListener("abort", onAbort, { once: true });
    for (;;) {
      const line = await h.out.line();
      if (line === null) return;
      const m = /^click (-?\d+) (-?\d+)$/.exec(line);
      if (m) yield { x: Number(m[1]), y: Number(m[2]) };
    }
  } finally {
    if (onAbort) opts.signal?.removeEventListener("abort", onAbort);
    if (h.child.exitCode === null && h.child.signalCode === null) {
      try {
        sendLine(h, "quit");
      } catch {
        // already gone
      }
      await stop(h);
    }
  }
}
