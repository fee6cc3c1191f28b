#!/usr/bin/env node
// glimsel: the helpers from the command line.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { GlimselError } from "./errors.js";
import * as archive from "./archive.js";
import * as capture from "./capture.js";
import * as picker from "./picker.js";
import * as text from "./text.js";
import * as matte from "./matte.js";
import * as web from "./web.js";

/** A usage fault: the message, then exit status 2. */
class UsageError extends Error {}

interface Parsed {
  words: string[];
  flags: Map<string, string[]>;
  /** Ctrl-C (or TERM) and --timeout, for every call the command makes. */
  call: { signal: AbortSignal; timeout?: number };
}

interface Command {
  usage: string;
  help: string;
  /** Options that take values; how many (-1: every word up to the next option). */
  options: Record<string, number>;
  /** Words the command needs. */
  words: number;
  run(p: Parsed, out: Output): Promise<void>;
}

/** Where results and progress go. */
interface Output {
  json: boolean;
  result(sentence: string, data: Record<string, unknown>): void;
  progress(line: string): void;
}

/** Options every command takes besides its own. */
const COMMON: Record<string, number> = { timeout: 1 };

function parse(argv: string[], cmd: Command, signal: AbortSignal): Parsed {
  const words: string[] = [];
  const flags = new Map<string, string[]>();
  const options = { ...COMMON, ...cmd.options };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--") {
      words.push(...argv.slice(i + 1));
      break;
    }
    if (a.startsWith("-") && !a.startsWith("--") && a !== "-") {
      throw new UsageError(`Unknown option ${a}; put -- before a name that begins with -.`);
    }
    if (!a.startsWith("--")) {
      words.push(a);
      continue;
    }
    const [name, inline] = a.includes("=") ? [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)] : [a, undefined];
    const key = name.slice(2);
    if (!(key in options)) throw new UsageError(`Unknown option ${name}.`);
    const n = options[key];
    const values = flags.get(key) ?? [];
    if (inline !== undefined) values.push(inline);
    else if (n === 1) {
      if (i + 1 >= argv.length) throw new UsageError(`The option ${name} needs a value.`);
      values.push(argv[++i]);
    } else if (n === -1) {
      while (i + 1 < argv.length && !argv[i + 1].startsWith("--")) values.push(argv[++i]);
      if (values.length === 0) throw new UsageError(`The option ${name} needs at least one value.`);
    }
    flags.set(key, values);
  }
  if (words.length !== cmd.words) throw new UsageError(`Usage: glimsel ${cmd.usage}`);
  const p: Parsed = { words, flags, call: { signal } };
  const timeout = number(p, "timeout", 0.1, 86400);
  if (timeout !== undefined) p.call.timeout = timeout * 1000;
  return p;
}

function flag(p: Parsed, name: string): string | undefined {
  const v = p.flags.get(name);
  return v && v.length ? v[v.length - 1] : undefined;
}

function number(p: Parsed, name: string, min: number, max: number): number | undefined {
  const v = flag(p, name);
  if (v === undefined) return undefined;
  const n = Number(v);
  if (!Number.isFinite(n) || n < min || n > max) throw new UsageError(`The option --${name} takes a number from ${min} to ${max}.`);
  return n;
}

function integer(p: Parsed, name: string, min: number, max: number): number | undefined {
  const v = flag(p, name);
  if (v === undefined) return undefined;
  const n = Number(v);
  if (!/^\d+$/.test(v) || n < min || n > max) throw new UsageError(`The option --${name} takes a whole number from ${min} to ${max}.`);
  return n;
}

function choice<T extends string>(p: Parsed, name: string, values: readonly T[]): T | undefined {
  const v = flag(p, name);
  if (v === undefined) return undefined;
  if (!values.includes(v as T)) throw new UsageError(`The option --${name} takes one of ${values.join(", ")}.`);
  return v as T;
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((r) => {
    const done = () => {
      clearTimeout(t);
      signal.removeEventListener("abort", done);
      r();
    };
    const t = setTimeout(done, ms);
    signal.addEventListener("abort", done, { once: true });
  });
}

/**
 * Ctrl-C or TERM: the first one aborts what the command waits for (a
 * recording ends cleanly); the helpers run in their own process groups, so
 * the terminal's signal does not reach them. A second one ends at once.
 */
function interruptSignal(): AbortSignal {
  const ac = new AbortController();
  const on = () => {
    if (ac.signal.aborted) process.exit(130);
    ac.abort();
  };
  process.on("SIGINT", on);
  process.on("SIGTERM", on);
  return ac.signal;
}

const commands: Record<string, Command> = {
  screenshot: {
    usage: "screenshot OUT.png [--interactive]",
    help: "Takes a screenshot through the desktop portal and saves it as OUT.png.\n  --interactive   let the desktop ask what to capture",
    options: { interactive: 0 },
    words: 1,
    async run(p, out) {
      const path = resolve(p.words[0]);
      const r = await capture.screenshot(path, { interactive: p.flags.has("interactive"), ...p.call });
      if (r.state === "cancelled") throw new GlimselError("glimsel-capture", "cancelled", "The screenshot was cancelled.");
      out.result(`Saved the screenshot to ${r.path}.`, { path: r.path });
    },
  },
  record: {
    usage: "record OUT.mp4 [--seconds N] [--area] [--fps N] [--codec C]",
    help:
      "Records the screen into OUT.mp4, until Ctrl-C or for N seconds. OUT.webm is VP9,\n" +
      "OUT.mp4 and OUT.mkv (and any other name) H.264.\n" +
      "  --seconds N   stop after N seconds\n" +
      "  --area        pick an area over a screenshot first and record only that area\n" +
      "  --fps N       frames per second, 1 to 120 (default 30)\n" +
      "  --codec C     h264, vp9 or ffv1 (lossless, for OUT.mkv) instead of the name's",
    options: { seconds: 1, area: 0, fps: 1, codec: 1, "test-drag": 1 },
    words: 1,
    async run(p, out) {
      const path = resolve(p.words[0]);
      const seconds = number(p, "seconds", 0.1, 86400);
      const fps = integer(p, "fps", 1, 120) ?? 30;
      const codec = choice(p, "codec", ["h264", "vp9", "ffv1"] as const);
      let area: capture.Rect | undefined;
      if (p.flags.has("area")) {
        area = await pickArea(p, out);
        if (area === undefined) throw new GlimselError("glimsel-picker", "cancelled", "The area was not picked; nothing was recorded.");
        if (area.width <= 0) area = undefined;
      }
      const started = await capture.record({ fps, cursor: true, source: "monitor", ...p.call });
      if (started.state === "cancelled") throw new GlimselError("glimsel-capture", "cancelled", "The recording was cancelled.");
      const rec = started.recording;
      try {
        await recordInto(rec, path, { seconds, codec, area }, p, out);
      } finally {
        await rec.quit().catch(() => undefined);
      }
    },
  },
  ocr: {
    usage: "ocr PICTURE",
    help: "Reads the text in PICTURE and prints it, one line of text a line; says so on standard error when there is none.",
    options: {},
    words: 1,
    async run(p, out) {
      out.progress("reading text");
      const lines = await text.read(resolve(p.words[0]), p.call);
      if (out.json) out.result("", { lines });
      else if (lines.length === 0) out.progress(`found no text in ${p.words[0]}`);
      else for (const l of lines) process.stdout.write(l.text + "\n");
    },
  },
  cutout: {
    usage: "cutout PICTURE OUT.png",
    help: "Removes the background of PICTURE and saves the rest as OUT.png with transparency.",
    options: {},
    words: 2,
    async run(p, out) {
      out.progress("removing the background");
      const c = await matte.cutout(resolve(p.words[0]), p.call);
      const path = resolve(p.words[1]);
      writeFileSync(path, c.png);
      out.result(`Saved the cut-out to ${path}.`, { path, width: c.width, height: c.height });
    },
  },
  web: {
    usage: "web URL OUT.png [--width W --height H] [--preview OUT.jpg]",
    help:
      "Loads URL off screen and saves the visible page as OUT.png (two pixels per CSS pixel).\n" +
      "  --width W, --height H   viewport in CSS pixels (default 1280 x 720): 320 to 2560 wide,\n" +
      "                          400 to 1600 high, at most 3,000,000 in all (2560 x 1171 fits)\n" +
      "  --preview OUT.jpg       also save a 720-pixel-wide JPEG preview",
    options: { width: 1, height: 1, preview: 1 },
    words: 2,
    async run(p, out) {
      const [url, file] = p.words;
      const width = integer(p, "width", 320, 2560) ?? 1280;
      const height = integer(p, "height", 400, 1600) ?? 720;
      if (width * height > web.VIEWPORT.maxPixels) throw new UsageError(`The viewport ${width} x ${height} has more than 3,000,000 CSS pixels.`);
      const page = await web.open({ width, height, ...p.call });
      try {
        out.progress(`loading ${url}`);
        const loaded = await page.load(url, p.call);
        out.progress(`loaded "${loaded.title}"; taking the frame`);
        const f = await page.frame(p.call);
        const path = resolve(file);
        writeFileSync(path, await web.framePng(f));
        const data: Record<string, unknown> = { path, width: f.width, height: f.height };
        const preview = flag(p, "preview");
        if (preview) {
          data.preview = resolve(preview);
          writeFileSync(resolve(preview), await page.preview(p.call));
        }
        out.result(`Saved ${url} as ${path} (${f.width}x${f.height}).`, data);
      } finally {
        await page.close();
      }
    },
  },
  pack: {
    usage: "pack DIR OUT [--unpack PATTERN...]",
    help: "Packs DIR into the archive OUT; files matching a pattern go to OUT.unpacked.\n  --unpack PATTERN...   patterns such as *.node or **/*.so",
    options: { unpack: -1 },
    words: 2,
    async run(p, out) {
      const [dir, file] = p.words.map((w) => resolve(w));
      await archive.pack(dir, file, { unpack: p.flags.get("unpack") ?? [] });
      out.result(`Packed ${dir} into ${file}.`, { path: file });
    },
  },
  extract: {
    usage: "extract ARCHIVE NAME [--output FILE]",
    help: "Writes the file NAME (such as dir/file.txt) of ARCHIVE to standard output, or to FILE.",
    options: { output: 1 },
    words: 2,
    async run(p, out) {
      const a = await archive.open(resolve(p.words[0]));
      try {
        const bytes = await a.read(p.words[1]);
        const file = flag(p, "output");
        if (file) {
          writeFileSync(resolve(file), bytes);
          out.result(`Wrote ${p.words[1]} (${bytes.length} bytes) to ${resolve(file)}.`, { path: resolve(file), bytes: bytes.length });
        } else if (out.json) {
          out.result("", { name: p.words[1], bytes: bytes.length, base64: bytes.toString("base64") });
        } else {
          process.stdout.write(bytes);
        }
      } finally {
        await a.close();
      }
    },
  },
};

/** What one recording command writes. */
interface Take {
  seconds?: number;
  codec?: "h264" | "vp9" | "ffv1";
  area?: capture.Rect;
}

/** Writes one segment into path until the time is up, Ctrl-C, or the stream or encoder ends. */
async function recordInto(rec: capture.Recording, path: string, take: Take, p: Parsed, out: Output): Promise<void> {
  const size = take.area ? capture.cropOf(take.area, rec.ready) : rec.ready;
  const stop = new AbortController();
  const onInterrupt = () => stop.abort();
  p.call.signal.addEventListener("abort", onInterrupt, { once: true });
  let closed = false;
  rec.on("closed", () => {
    closed = true;
    stop.abort();
  });
  let failure: capture.EncoderFailure | null = null;
  rec.on("encoderFailed", (f: capture.EncoderFailure) => {
    failure = f;
    stop.abort();
  });
  let frames = 0;
  rec.on("progress", (g: capture.SegmentProgress) => (frames = g.frames));
  const existed = existsSync(path);
  // What the encoder left of a file it could not finish is no video.
  const dropBroken = () => existed || rmSync(path, { force: true });
  try {
    try {
      await rec.segment({ output: path, codec: take.codec, area: take.area }, { timeout: p.call.timeout });
    } catch (e) {
      if (e instanceof GlimselError && e.code === "encoder") dropBroken();
      throw e;
    }
    const t0 = Date.now();
    const limit = take.seconds === undefined ? Infinity : take.seconds * 1000;
    out.progress(`recording ${size.width}x${size.height} to ${path}` + (take.seconds === undefined ? " (Ctrl-C ends it)" : ""));
    while (!stop.signal.aborted && Date.now() - t0 < limit) {
      await sleep(Math.min(1000, limit - (Date.now() - t0)), stop.signal);
      if (stop.signal.aborted && Date.now() - t0 < limit) break;
      const s = Math.round((Date.now() - t0) / 1000);
      out.progress(`recording: ${s} s` + (take.seconds === undefined ? "" : ` of ${take.seconds} s`));
    }
    const elapsed = (Date.now() - t0) / 1000;
    if (closed) throw new GlimselError("glimsel-capture", "closed", "The desktop ended the recording.");
    const code = await rec.end();
    if (code !== 0) {
      dropBroken();
      const lines = (failure as capture.EncoderFailure | null)?.lines ?? [];
      const said = lines.length ? `: ${lines.join(" ")}` : ".";
      throw new GlimselError("ffmpeg", "encoder", `The encoder failed with status ${code}${said}`, code);
    }
    out.result(`Recorded ${elapsed.toFixed(1)} s (${frames} frames, ${size.width}x${size.height}) to ${path}.`, {
      path,
      seconds: elapsed,
      frames,
      width: size.width,
      height: size.height,
      area: take.area ?? null,
    });
  } finally {
    p.call.signal.removeEventListener("abort", onInterrupt);
  }
}

/** The area to record: a screenshot, then the picker over it. Undefined when cancelled. */
async function pickArea(p: Parsed, out: Output): Promise<capture.Rect | undefined> {
  const dir = mkdtempSync(join(tmpdir(), "glimsel-area-"));
  try {
    out.progress("taking a screenshot to pick the area on");
    const shot = await capture.screenshot(join(dir, "desktop.png"), p.call);
    if (shot.state === "cancelled") return undefined;
    out.progress("drag out the area and press Enter (Escape cancels)");
    const drag = flag(p, "test-drag");
    const testDrag = drag ? (drag.split(",").map(Number) as [number, number, number, number]) : undefined;
    const r = await picker.pick({ mode: "record", image: shot.path, testDrag, signal: p.call.signal });
    if (r.state === "cancelled") return undefined;
    out.progress(`area ${r.area.width}x${r.area.height} at ${r.area.x},${r.area.y}`);
    return r.area;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const OPTIONS = `Every command takes:
  --json        print one JSON object on standard output instead of sentences
  --timeout S   give up a step that takes longer than S seconds
  -h, --help    explain the command
  --            end the options: the words after it are names, even with a - in front`;

const USAGE = `Usage: glimsel COMMAND [ARGUMENTS] [OPTIONS]

Commands:
${Object.values(commands)
  .map((c) => "  glimsel " + c.usage)
  .join("\n")}

${OPTIONS}

Ctrl-C ends a recording and keeps its file; it stops any other command.
Exit status: 0 done, 1 failed or cancelled, 2 a usage fault, 130 interrupted.
GLIMSEL_BIN names the folder of the helpers (GLIMSEL_BUILD a build tree of them),
GLIMSEL_MODELS the models. glimsel --version prints the version.`;

/** Runs the command line; returns the exit status. */
export async function main(argv: string[]): Promise<number> {
  // Options end at "--": what follows are names, "--json" too.
  const end = argv.indexOf("--");
  const head = end < 0 ? argv : argv.slice(0, end);
  const json = head.includes("--json");
  const args = [...head.filter((a) => a !== "--json"), ...(end < 0 ? [] : argv.slice(end))];
  const help = head.includes("--help") || head.includes("-h");
  const out: Output = {
    json,
    result(sentence, data) {
      if (json) process.stdout.write(JSON.stringify({ ok: true, ...data }) + "\n");
      else if (sentence) process.stdout.write(sentence + "\n");
    },
    progress(line) {
      process.stderr.write(`glimsel: ${line}\n`);
    },
  };
  const fail = (message: string, code: string): void => {
    if (json) process.stdout.write(JSON.stringify({ ok: false, code, error: message }) + "\n");
    process.stderr.write(`glimsel: ${message}\n`);
  };
  const name = args[0];
  if (name === "--version") {
    const pkg = JSON.parse(readFileSync(new URL("../package.json", import.meta.url), "utf8")) as { version: string };
    process.stdout.write(`glimsel ${pkg.version}\n`);
    return 0;
  }
  if (name === undefined || name === "--help" || name === "-h" || name === "help") {
    (name ? process.stdout : process.stderr).write(USAGE + "\n");
    return name ? 0 : 2;
  }
  const cmd = commands[name];
  if (!cmd) {
    fail(`Unknown command "${name}"; glimsel --help lists the commands.`, "usage");
    return 2;
  }
  if (help) {
    process.stdout.write(`Usage: glimsel ${cmd.usage}\n\n${cmd.help}\n\n${OPTIONS}\n`);
    return 0;
  }
  const interrupted = interruptSignal();
  try {
    await cmd.run(parse(args.slice(1), cmd, interrupted), out);
    return 0;
  } catch (e) {
    if (interrupted.aborted && e instanceof GlimselError && e.code === "aborted") {
      fail("Interrupted.", "interrupted");
      return 130;
    }
    if (e instanceof UsageError) {
      fail(e.message, "usage");
      return 2;
    }
    if (e instanceof GlimselError) {
      fail(e.message, e.code);
      return 1;
    }
    fail(`Something unexpected failed: ${(e as Error).message}`, "internal");
    return 1;
  }
}

process.exitCode = await main(process.argv.slice(2));
