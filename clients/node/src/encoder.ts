// The progress socket of one segment: FFmpeg connects to it as it starts
// ("-progress unix:PATH") and writes a block of key=value lines once its
// output is set up, then about twice a second, the last ending "progress=end".
import { createServer, type Socket } from "node:net";

/** One progress block: frames written so far and the seconds of video they make. */
export interface Progress {
  frames: number;
  seconds: number;
}

export type Finish = "end" | "cut" | "dropped";

/** The encoder of one segment, as its progress socket shows it. */
export interface EncoderWatch {
  /** The socket's path (FFmpeg's argument is "unix:" and this). */
  path: string;
  /** "running" at the first block; "ended" when the encoder closed the socket (or never came) first. */
  started: Promise<"running" | "ended">;
  /**
   * Resolves when the socket closes: "end" when the encoder finished its
   * output, "cut" when it ended without, "dropped" when close() came first.
   */
  finished: Promise<Finish>;
  /** Stops listening and drops the connection. */
  close(): void;
}

const LINE_MAX = 4096;

/** Listens on path for the encoder; onProgress gets every block. */
export function watchEncoder(path: string, onProgress: (p: Progress) => void): Promise<EncoderWatch> {
  let onStarted!: (how: "running" | "ended") => void;
  let onFinished!: (how: Finish) => void;
  const started = new Promise<"running" | "ended">((r) => (onStarted = r));
  const finished = new Promise<Finish>((r) => (onFinished = r));
  let socket: Socket | null = null;
  const server = createServer((s) => {
    if (socket) {
      s.destroy();
      return;
    }
    socket = s;
    server.close();
    onConnection(s, onProgress, onStarted, onFinished);
  });
  const close = () => {
    server.close();
    socket?.destroy();
    onStarted("ended");
    onFinished("dropped");
  };
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(path, () => {
      server.removeListener("error", reject);
      server.on("error", () => close());
      resolve({ path, started, finished, close });
    });
  });
}

function onConnection(
  s: Socket,
  onProgress: (p: Progress) => void,
  onStarted: (how: "running" | "ended") => void,
  onFinished: (how: Finish) => void,
): void {
  let rest = "";
  let block: Record<string, string> = {};
  let properly = false;
  s.setEncoding("utf8");
  s.on("data", (chunk: string) => {
    const lines = (rest + chunk).split("\n");
    rest = lines.pop() ?? "";
    if (rest.length > LINE_MAX) rest = "";
    for (const line of lines) {
      const eq = line.indexOf("=");
      if (eq < 0) continue;
      const key = line.slice(0, eq).trim();
      const value = line.slice(eq + 1).trim();
      if (key !== "progress") {
        block[key] = value;
        continue;
      }
      onProgress(progressOf(block));
      onStarted("running");
      if (value === "end") properly = true;
      block = {};
    }
  });
  s.on("error", () => s.destroy());
  s.on("close", () => {
    onStarted("ended");
    onFinished(properly ? "end" : "cut");
  });
}

function progressOf(block: Record<string, string>): Progress {
  const frames = Number(block.frame);
  const us = Number(block.out_time_us);
  return {
    frames: Number.isFinite(frames) && frames >= 0 ? frames : 0,
    seconds: Number.isFinite(us) && us >= 0 ? us / 1e6 : 0,
  };
}
