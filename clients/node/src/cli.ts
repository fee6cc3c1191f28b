#!/usr/bin/env node
// glimsel: the helpers from the command line.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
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

function parse(argv: string[], cmd: Command): Parsed {
  const words: string[] = [];
  const flags = new Map<string, string[]>();
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith("--") || a === "--") {
      words.push(a);
      continue;
    }
    const [name, inline] = a.includes("=") ? [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)] : [a, undefined];
    const key = name.slice(2);
    if (!(key in cmd.options)) throw new UsageError(`Unknown option ${name}.`);
    const n = cmd.options[key];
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
  return { words, flags };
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

/** Ctrl-C or TERM stops a recording cleanly instead of killing it. */
function stopSignal(): AbortController {
  const ac = new AbortController();
  const on = () => ac.abort();
  process.once("SIGINT", on);
  process.once("SIGTERM", on);
  return ac;
}

const commands: Record<string, Command> = {
  screenshot: {
    usage: "screenshot OUT.png [--interactive]",
    help: "Takes a screenshot through the desktop portal and saves it as OUT.png.\n  --interactive   let the desktop ask what to capture",
    options: { interactive: 0 },
    words: 1,
    async run(p, out) {
      const path = resolve(p.words[0]);
      const r = await capture.screenshot(path, { interactive: p.flags.has("interactive") });
      if (r.state === "cancelled") throw new GlimselError("glimsel-capture", "cancelled", "The screenshot was cancelled.");
      out.result(`Saved the screenshot to ${r.path}.`, { path: r.path });
    },
  },
  record: {
    usage: "record OUT.mp4 [--seconds N] [--area] [--fps N]",
    help:
      "Records the screen into OUT.mp4 (H.264), until Ctrl-C or for N seconds.\n" +
      "  --seconds N   stop after N seconds\n" +
      "  --area        pick an area over a screenshot first and record only that area\n" +
      "  --fps N       frames per second, 1 to 120 (default 30)",
    options: { seconds: 1, area: 0, fps: 1, "test-drag": 1 },
    words: 1,
    async run(p, out) {
      const path = resolve(p.words[0]);
      const seconds = number(p, "seconds", 0.1, 86400);
      const fps = integer(p, "fps", 1, 120) ?? 30;
      let area: capture.Rect | undefined;
      if (p.flags.has("area")) {
        area = await pickArea(p, out);
        if (area === undefined) throw new GlimselError("glimsel-picker", "cancelled", "The area was not picked; nothing was recorded.");
      }
      const started = await capture.record({ fps, cursor: true, source: "monitor" });
      if (started.state === "cancelled") throw new GlimselError("glimsel-capture", "cancelled", "The recording was cancelled.");
      const rec = started.recording;
      let closed = false;
      rec.on("closed", () => (closed = true));
      const stop = stopSignal();
      rec.on("closed", () => stop.abort());
      try {
        await rec.segment({ output: path, area: area && area.width > 0 ? area : undefined });
        // The encoder creates its file once it takes frames; on a busy machine that can take seconds.
        for (let waited = 0; !existsSync(path) && waited < 30000 && !stop.signal.aborted; waited += 100) {
          if (waited === 2000) out.progress("waiting for the encoder to start");
          await sleep(100, stop.signal);
        }
        const t0 = Date.now();
        const limit = seconds === undefined ? Infinity : seconds * 1000;
        out.progress(`recording ${rec.ready.width}x${rec.ready.height} to ${path}` + (seconds === undefined ? " (Ctrl-C ends it)" : ""));
        while (!stop.signal.aborted && Date.now() - t0 < limit) {
          await sleep(Math.min(1000, limit - (Date.now() - t0)), stop.signal);
          const s = Math.round((Date.now() - t0) / 1000);
          out.progress(`recording: ${s} s` + (seconds === undefined ? "" : ` of ${seconds} s`));
        }
        const elapsed = (Date.now() - t0) / 1000;
        const code = closed ? -1 : await rec.end();
        if (code !== 0) throw new GlimselError("ffmpeg", "encoder", closed ? "The desktop ended the recording." : `The encoder failed with status ${code}.`);
        out.result(`Recorded ${elapsed.toFixed(1)} s to ${path}.`, { path, seconds: elapsed, width: rec.ready.width, height: rec.ready.height, area: area ?? null });
      } finally {
        await rec.quit().catch(() => undefined);
      }
    },
  },
  ocr: {
    usage: "ocr PICTURE",
    help: "Reads the text in PICTURE and prints it, one line of text a line.",
    options: {},
    words: 1,
    async run(p, out) {
      out.progress("reading text");
      const lines = await text.read(resolve(p.words[0]));
      if (out.json) out.result("", { lines });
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
      const c = await matte.cutout(resolve(p.words[0]));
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
      const page = await web.open({ width, height });
      try {
        out.progress(`loading ${url}`);
        await page.load(url);
        out.progress("page loaded; taking the frame");
        const f = await page.frame();
        const path = resolve(file);
        writeFileSync(path, await web.framePng(f));
        const data: Record<string, unknown> = { path, width: f.width, height: f.height };
        const preview = flag(p, "preview");
        if (preview) {
          data.preview = resolve(preview);
          writeFileSync(resolve(preview), await page.preview());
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

/** The area to record: a screenshot, then the picker over it. Undefined when cancelled. */
async function pickArea(p: Parsed, out: Output): Promise<capture.Rect | undefined> {
  const dir = mkdtempSync(join(tmpdir(), "glimsel-area-"));
  try {
    out.progress("taking a screenshot to pick the area on");
    const shot = await capture.screenshot(join(dir, "desktop.png"));
    if (shot.state === "cancelled") return undefined;
    out.progress("drag out the area and press Enter (Escape cancels)");
    const drag = flag(p, "test-drag");
    const testDrag = drag ? (drag.split(",").map(Number) as [number, number, number, number]) : undefined;
    const r = await picker.pick({ mode: "record", image: shot.path, testDrag });
    if (r.state === "cancelled") return undefined;
    out.progress(`area ${r.area.width}x${r.area.height} at ${r.area.x},${r.area.y}`);
    return r.area;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const USAGE = `Usage: glimsel COMMAND [ARGUMENTS] [--json] [--help]

Commands:
${Object.values(commands)
  .map((c) => "  glimsel " + c.usage)
  .join("\n")}

--json prints one JSON object on standard output instead of sentences.
GLIMSEL_BUILD names the build directory of the helpers, GLIMSEL_MODELS the models.`;

/** Runs the command line; returns the exit status. */
export async function main(argv: string[]): Promise<number> {
  const json = argv.includes("--json");
  const args = argv.filter((a) => a !== "--json");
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
  if (name === undefined || name === "--help" || name === "help") {
    (name ? process.stdout : process.stderr).write(USAGE + "\n");
    return name ? 0 : 2;
  }
  const cmd = commands[name];
  if (!cmd) {
    fail(`Unknown command "${name}"; glimsel --help lists the commands.`, "usage");
    return 2;
  }
  if (args.includes("--help")) {
    process.stdout.write(`Usage: glimsel ${cmd.usage}\n\n${cmd.help}\n\n--json prints one JSON object on standard output.\n`);
    return 0;
  }
  try {
    await cmd.run(parse(args.slice(1), cmd), out);
    return 0;
  } catch (e) {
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
