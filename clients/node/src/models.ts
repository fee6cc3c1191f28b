// The model runners' line protocol: "ready", then one "ok ..." or "error ..." per request.
import { Codes, GlimselError, type CallOptions } from "./errors.js";
import { bounded, endedError, send, start, stop, type Helper } from "./helper.js";

/** A started model runner. */
export interface Runner {
  helper: Helper;
  busy: Promise<unknown>;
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
  return { helper: h, busy: Promise.resolve() };
}

/** One request line; resolves with what follows "ok" (may be empty). Requests run one at a time. */
export function ask(r: Runner, fields: string[], what: string, opts: CallOptions): Promise<string> {
  for (const f of fields) {
    if (/[\t\r\n]/.test(f)) {
      return Promise.reject(new GlimselError(r.helper.name, Codes.argument, "A path for the model runner holds a tab or a line break."));
    }
  }
  const run = async () => {
    const h = r.helper;
    send(h, fields.join("\t"));
    const reply = await bounded(h.name, what, opts, 300000, () => h.out.line(), () => h.child.kill("SIGKILL"));
    if (reply === null) throw await endedError(h, what.toLowerCase());
    if (reply === "ok") return "";
    if (reply.startsWith("ok ")) return reply.slice(3);
    if (reply.startsWith("error ")) throw new GlimselError(h.name, "model", reply.slice(6));
    throw new GlimselError(h.name, Codes.protocol, `${h.name} answered: ${reply.slice(0, 200)}`);
  };
  const next = r.busy.then(run, run);
  r.busy = next.catch(() => undefined);
  return next;
}
