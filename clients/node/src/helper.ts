// One helper process: started with its command line, read line by line,
// stopped for good when the caller is done or gives up.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { constants } from "node:os";
import { basename } from "node:path";
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { whereFrom } from "./paths.js";
import { StreamReader } from "./reader.js";

/** A running helper. */
export interface Helper {
  name: string;
  child: ChildProcessWithoutNullStreams;
  out: StreamReader;
  /** Resolves with the exit status (128 + signal when a signal ended it). */
  exited: Promise<number>;
  /** The last lines the helper wrote on standard error, those after byte `since` of it when given. */
  stderr(since?: number): string;
  /** Bytes of standard error seen so far. */
  said(): number;
  /** Bytes of standard error seen when the last command was sent. */
  sentAt: number;
  /** Why the executable could not be started, when it could not. */
  spawnError: NodeJS.ErrnoException | null;
}

const STDERR_KEEP = 4096;

/** Starts an executable with its arguments; standard error is kept for messages. */
export function start(path: string, args: string[], env?: NodeJS.ProcessEnv): Helper {
  const name = basename(path);
  // Its own process group: a terminal's Ctrl-C reaches the host, which ends its helpers itself.
  const child = spawn(path, args, { stdio: ["pipe", "pipe", "pipe"], env: env ?? process.env, detached: true });
  let err = "";
  let total = 0;
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d: string) => {
    total += d.length;
    err = (err + d).slice(-STDERR_KEEP);
  });
  // Writes to a helper that has gone away must not end the host.
  child.stdin.on("error", () => {});
  const h: Helper = {
    name,
    child,
    out: new StreamReader(child.stdout),
    exited: Promise.resolve(0),
    stderr: (since = 0) => err.slice(Math.max(0, err.length - Math.max(0, total - since))).trim(),
    said: () => total,
    sentAt: 0,
    spawnError: null,
  };
  h.exited = new Promise<number>((resolve) => {
    child.on("error", (e: NodeJS.ErrnoException) => {
      h.spawnError ??= e;
      resolve(127);
    });
    // "exit", not "close": a grandchild (an encoder) may hold the output pipes open.
    child.on("exit", (code, signal) => {
      resolve(h.spawnError ? 127 : (code ?? 128 + signalNumber(signal)));
    });
  });
  return h;
}

/** The number of a signal by its name (0 for one this system does not know). */
export function signalNumber(signal: NodeJS.Signals | null): number {
  return signal ? ((constants.signals as Record<string, number>)[signal] ?? 0) : 0;
}

/** Stops a helper: closes its input, then TERM after a grace time, then KILL. */
export async function stop(h: Helper, graceMs = 2000): Promise<number> {
  if (h.child.exitCode !== null || h.child.signalCode !== null) return h.exited;
  h.child.stdin.end();
  const t1 = setTimeout(() => h.child.kill("SIGTERM"), graceMs);
  const t2 = setTimeout(() => h.child.kill("SIGKILL"), graceMs + 3000);
  try {
    return await h.exited;
  } finally {
    clearTimeout(t1);
    clearTimeout(t2);
  }
}

/** Writes one line to the helper's standard input. */
export function send(h: Helper, line: string): void {
  if (!h.child.stdin.writable) {
    throw new GlimselError(h.name, Codes.exited, `${h.name} no longer takes commands.`);
  }
  h.sentAt = h.said();
  h.child.stdin.write(line + "\n");
}

/**
 * The error for a helper that ended while an answer was due. It quotes what
 * the helper wrote on standard error since the last command was sent (since
 * `since` when given), never what belonged to an earlier command.
 */
export async function endedError(h: Helper, waiting: string, since = h.sentAt): Promise<GlimselError> {
  const status = await Promise.race([h.exited, new Promise<number>((r) => setTimeout(() => r(-1), 3000))]);
  if (h.spawnError) return spawnFailure(h);
  const said = h.stderr(since);
  const tail = said ? ` It said: ${said.split("\n").slice(-3).join(" ")}` : "";
  const how = status >= 0 ? ` (exit status ${status})` : "";
  return new GlimselError(h.name, Codes.exited, `${h.name} ended while ${waiting}${how}.${tail}`, status >= 0 ? status : null);
}

/** The error for an executable that could not be started: the path tried and what to set. */
function spawnFailure(h: Helper): GlimselError {
  const e = h.spawnError!;
  const path = h.child.spawnfile;
  const why =
    e.code === "ENOENT"
      ? `${h.name} was not found at ${path}`
      : e.code === "EACCES"
        ? `${h.name} at ${path} cannot be run (no permission)`
        : `${h.name} at ${path} could not be started (${e.code ?? e.message})`;
  const hint = `${whereFrom(path)}; set configure({ bin }) or GLIMSEL_BIN to the folder that holds the glimsel-* executables`;
  return new GlimselError(h.name, Codes.spawn, `${why} (${hint}).`, 127);
}

/**
 * Runs work under the call's timeout and signal. When either fires, onCancel
 * runs (it stops what the call owns) and the call fails with a GlimselError.
 */
export async function bounded<T>(
  helper: string,
  what: string,
  opts: CallOptions,
  defaultTimeout: number,
  work: () => Promise<T>,
  onCancel: () => void,
): Promise<T> {
  const timeout = opts.timeout ?? defaultTimeout;
  if (opts.signal?.aborted) {
    onCancel();
    throw new GlimselError(helper, Codes.aborted, `${what} was aborted.`);
  }
  let timer: NodeJS.Timeout | undefined;
  let onAbort: (() => void) | undefined;
  const cancel = new Promise<never>((_, reject) => {
    if (timeout > 0 && Number.isFinite(timeout)) {
      timer = setTimeout(() => {
        onCancel();
        reject(new GlimselError(helper, Codes.timeout, `${what} took longer than ${timeout} ms.`));
      }, timeout);
    }
    onAbort = () => {
      onCancel();
      reject(new GlimselError(helper, Codes.aborted, `${what} was aborted.`));
    };
    opts.signal?.addEventListener("abort", onAbort, { once: true });
  });
  try {
    return await Promise.race([work(), cancel]);
  } finally {
    clearTimeout(timer);
    if (onAbort) opts.signal?.removeEventListener("abort", onAbort);
  }
}

/** Resolves when `turn` settles; rejects at once when the call is aborted first. */
export function waitTurn(turn: Promise<void>, name: string, what: string, signal?: AbortSignal): Promise<void> {
  if (!signal) return turn;
  const aborted = () => new GlimselError(name, Codes.aborted, `${what} was aborted.`);
  if (signal.aborted) return Promise.reject(aborted());
  return new Promise<void>((resolve, reject) => {
    const onAbort = () => reject(aborted());
    signal.addEventListener("abort", onAbort, { once: true });
    void turn.then(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    });
  });
}

/**
 * Runs a single-shot command of a helper that answers with one JSON state
 * line: that line once the helper has exited, or its error line as a
 * GlimselError (`fallback` when the line names no message).
 */
export async function runOnce(
  helper: string,
  path: string,
  args: string[],
  what: string,
  opts: CallOptions & { env?: NodeJS.ProcessEnv },
  timeout: number,
  fallback: string,
): Promise<Record<string, unknown>> {
  const h = start(path, args, opts.env);
  const work = async () => {
    const line = await h.out.line();
    if (line === null) throw await endedError(h, what.toLowerCase());
    const msg = parseLine(helper, line);
    const status = await h.exited;
    if (msg.state === "error") {
      throw new GlimselError(helper, String(msg.code ?? "native"), String(msg.error ?? fallback), status);
    }
    return msg;
  };
  return bounded(helper, what, opts, timeout, work, () => h.child.kill("SIGKILL"));
}

/** Parses one JSON line from a helper; a line that is not an object is a protocol fault. */
export function parseLine(helper: string, line: string): Record<string, unknown> {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    throw new GlimselError(helper, Codes.protocol, `${helper} wrote a line that is not JSON: ${line.slice(0, 200)}`);
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) {
    throw new GlimselError(helper, Codes.protocol, `${helper} wrote a line that is not a JSON object: ${line.slice(0, 200)}`);
  }
  return v as Record<string, unknown>;
}
