// Exact reading of a helper's output: whole lines, or exactly N raw bytes.
import type { Readable } from "node:stream";

type Waiter = () => void;

/** A byte run being filled straight from the stream's chunks as they come. */
interface Sink {
  out: Buffer;
  at: number;
  done: (filled: boolean) => void;
}

// Longer runs (frames) are copied into their buffer chunk by chunk as the
// chunks come, while each is still in the cache, instead of all at the end.
const GATHER_ABOVE = 1 << 20;

/**
 * Reads lines and byte runs from a stream without losing or reordering bytes.
 * Calls that overlap are served in the order they were made.
 */
export class StreamReader {
  private chunks: Buffer[] = [];
  private length = 0;
  private ended = false;
  private waiters: Waiter[] = [];
  private queue: Promise<unknown> = Promise.resolve();
  private sink: Sink | null = null;

  constructor(stream: Readable) {
    stream.on("data", (chunk: Buffer) => {
      if (this.sink) chunk = this.fill(this.sink, chunk);
      if (chunk.length === 0) return;
      this.chunks.push(chunk);
      this.length += chunk.length;
      this.wake();
    });
    stream.on("end", () => this.finish());
    stream.on("close", () => this.finish());
    stream.on("error", () => this.finish());
  }

  /** True once the stream has ended and every byte was taken. */
  get done(): boolean {
    return this.ended && this.length === 0;
  }

  /** The next line without its line feed, or null when the stream ends first. */
  line(): Promise<string | null> {
    return this.inTurn(() => this.nextLine());
  }

  /** Exactly n bytes, or null when the stream ends before n bytes came. */
  bytes(n: number): Promise<Buffer | null> {
    return this.inTurn(() => this.nextBytes(n));
  }

  private inTurn<T>(read: () => Promise<T>): Promise<T> {
    const mine = this.queue.then(read);
    this.queue = mine.catch(() => undefined);
    return mine;
  }

  private async nextLine(): Promise<string | null> {
    for (;;) {
      const at = this.indexOfNewline();
      if (at >= 0) {
        const bytes = this.take(at + 1);
        return bytes.subarray(0, at).toString("utf8");
      }
      if (this.ended) {
        return null;
      }
      await this.more();
    }
  }

  private async nextBytes(n: number): Promise<Buffer | null> {
    if (this.length < n && n > GATHER_ABOVE && !this.ended) return this.gather(n);
    while (this.length < n) {
      if (this.ended) return null;
      await this.more();
    }
    return this.take(n);
  }

  // The bytes held now, then each chunk as it comes, go into one buffer.
  // When the stream ends first, what was gathered is held again as it was.
  private gather(n: number): Promise<Buffer | null> {
    const sink: Sink = { out: Buffer.allocUnsafe(n), at: 0, done: () => {} };
    const held = this.length;
    this.take(held).copy(sink.out);
    sink.at = held;
    return new Promise((resolve) => {
      sink.done = (filled) => {
        this.sink = null;
        if (filled) return resolve(sink.out);
        this.chunks.unshift(sink.out.subarray(0, sink.at));
        this.length += sink.at;
        resolve(null);
      };
      this.sink = sink;
    });
  }

  // Copies what the sink still needs from a chunk; returns the rest.
  private fill(sink: Sink, chunk: Buffer): Buffer {
    const k = Math.min(chunk.length, sink.out.length - sink.at);
    chunk.copy(sink.out, sink.at, 0, k);
    sink.at += k;
    if (sink.at === sink.out.length) sink.done(true);
    return chunk.subarray(k);
  }

  private finish(): void {
    this.ended = true;
    if (this.sink) this.sink.done(false);
    this.wake();
  }

  private wake(): void {
    const ws = this.waiters;
    this.waiters = [];
    for (const w of ws) w();
  }

  private more(): Promise<void> {
    return new Promise((resolve) => {
      this.waiters.push(resolve);
    });
  }

  private indexOfNewline(): number {
    let base = 0;
    for (const c of this.chunks) {
      const i = c.indexOf(10);
      if (i >= 0) return base + i;
      base += c.length;
    }
    return -1;
  }

  private take(n: number): Buffer {
    const first = this.chunks[0];
    if (first && first.length >= n) {
      const out = first.subarray(0, n);
      if (first.length === n) this.chunks.shift();
      else this.chunks[0] = first.subarray(n);
      this.length -= n;
      return out;
    }
    const out = Buffer.allocUnsafe(n);
    let at = 0;
    while (at < n) {
      const c = this.chunks[0];
      const k = Math.min(c.length, n - at);
      c.copy(out, at, 0, k);
      at += k;
      if (k === c.length) this.chunks.shift();
      else this.chunks[0] = c.subarray(k);
    }
    this.length -= n;
    return out;
  }
}
