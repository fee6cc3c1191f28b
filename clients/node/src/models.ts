// The model runners' line protocol: "ready", then one "ok ..." or "error ..." per request.
// Requests run one at a time in the order they were asked; every call of a
// reader or a matte has scratch files of its own, so calls may overlap.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { bounded, endedError, send, start, stop, waitTurn, type Helper } from "./helper.js";

/** Threads of one model run: the one asked for, else the machine's CPUs up to MAX_THREADS. */
export const MAX_THREADS = 8;
export function threadCount(asked: number | undefined): number {
  return asked ?? Math.min(availableParallelism(), MAX_THREADS);
}

/**
 * Checks that the models folder holds the named files; a missing folder or
 * file is a GlimselError with the code "model" that says what to set.
 */
export function modelFiles(helper: string, dir: string, names: string[]): string[] {
  const set = "set configure({ models }) or GLIMSEL_MODELS to the folder of the models (text-detect.onnx, text-recognize.onnx, text-keys.txt, background.onnx)";
  let isDir = false;
  try {
    isDir = statSync(dir).isDirectory();
  } catch {
    // reported below
  }
  if (!isDir) {
    throw new GlimselError(helper, "model", `The models folder ${dir} does not exist; ${set}.`);
  }
  const missing = names.filter((n) => !existsSync(join(dir, n)));
  if (missing.length) {
    throw new GlimselError(helper, "model", `The models folder ${dir} has no ${missing.join(", ")}; ${set}.`);
  }
  return names.map((n) => join(dir, n));
}

/** A text file of the models folder, read as UTF-8; a failure is a "model" GlimselError. */
export function modelText(helper: string, path: string): string {
  try {
    return readFileSync(path, "utf8");
  } catch (e) {
    throw new GlimselError(helper, "model", `Could not read ${path}: ${(e as Error).message}`);
  }
}

/** A started model runner. */
export interface Runner {
  helper: Helper;
  /** Settles when the last request asked so far has been answered or given up. */
  busy: Promise<void>;
  /** The scratch files of the calls, each call's under a number of its own. */
  dir: string;
  next: number;
  /** Calls under way; close() lets them finish. */
  calls: Set<Promise<unknown>>;
  closing: Promise<number> | null;
}

/** Starts a runner and waits for its "ready" line. */
export async function startRunner(path: string, args: string[], opts: CallOptions & { env?: NodeJS.ProcessEnv }): Promise<Runner> {
  const h = start(path, args, opts.env);
  const work = async () => {
    const line = await h.out.line();
    if (line === null) throw await endedError(h, "loading its models");
    if (line !== "ready") {
      const status = await h.exited;
      const msg = line.startsWith("error ") ? line.slice(6) : `${h.name} did not start: ${line}`;
      throw new GlimselError(h.name, status === 2 ? "model" : "start", msg, status);
    }
  };
  try {
    await bounded(h.name, `Starting ${h.name}`, opts, 120000, work, () => h.child.kill("SIGKILL"));
  } catch (e) {
    await stop(h, 0);
    throw e;
  }
  const dir = mkdtempSync(join(tmpdir(), `${h.name}-`));
  return { helper: h, busy: Promise.resolve(), dir, next: 1, calls: new Set(), closing: null };
}

/**
 * Runs one call of a reader or a matte. `file(name)` names a scratch file of
 * this call alone; they are removed when the call ends.
 */
export function runCall<T>(r: Runner, closedMessage: string, work: (file: (name: string) => string) => Promise<T>): Promise<T> {
  if (r.closing) return Promise.reject(new GlimselError(r.helper.name, "closed", closedMessage));
  const n = r.next++;
  const files: string[] = [];
  const file = (name: string) => {
    const path = join(r.dir, `${n}-${name}`);
    files.push(path);
    return path;
  };
  const call = (async () => {
    try {
      return await work(file);
    } finally {
      for (const f of files) rmSync(f, { force: true });
    }
  })();
  r.calls.add(call);
  const forget = () => void r.calls.delete(call);
  call.then(forget, forget);
  return call;
}

/** Lets the calls under way finish, then stops the runner; returns its exit status. */
export function closeRunner(r: Runner): Promise<number> {
  r.closing ??= (async () => {
    await Promise.allSettled([...r.calls]);
    rmSync(r.dir, { recursive: true, force: true });
    return stop(r.helper, 5000);
  })();
  return r.closing;
}

/**
 * One request line; resolves with what follows "ok" (may be empty). Requests
 * run one at a time: `prepare` (writing the input file) runs at the request's
 * turn, and the call's timeout counts from then. A call aborted while it waits
 * for its turn leaves the runner alone.
 */
export function ask(r: Runner, fields: string[], what: string, opts: CallOptions, prepare?: () => void): Promise<string> {
  for (const f of fields) {
    if (/[\t\r\n]/.test(f)) {
      return Promise.reject(new GlimselError(r.helper.name, Codes.argument, "A path for the model runner holds a tab or a line break."));
    }
  }
  const h = r.helper;
  const turn = r.busy;
  const run = async () => {
    await waitTurn(turn, h.name, what, opts.signal);
    prepare?.();
    send(h, fields.join("\t"));
    const reply = await bounded(h.name, what, opts, 300000, () => h.out.line(), () => h.child.kill("SIGKILL"));
    if (reply === null) throw await endedError(h, what.toLowerCase());
    if (reply === "ok") return "";
    if (reply.startsWith("ok ")) return reply.slice(3);
    if (reply.startsWith("error ")) throw new GlimselError(h.name, "model", reply.slice(6));
    throw new GlimselError(h.name, Codes.protocol, `${h.name} answered: ${reply.slice(0, 200)}`);
  };
  const mine = run();
  // The next request waits for this one and for every one before it.
  const settle = () => undefined;
  r.busy = turn.then(() => mine).then(settle, settle);
  return mine;
}
