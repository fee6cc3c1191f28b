// Failures of the helpers, as one error type that carries what they said.

/** A failure reported by a helper or found by the client. */
export class GlimselError extends Error {
  /** The helper's error code ("native", "permission", ...) or the client's own word. */
  readonly code: string;
  /** Which executable or library the failure came from. */
  readonly helper: string;
  /** The helper's exit status, when it had ended. */
  readonly status: number | null;

  constructor(helper: string, code: string, message: string, status: number | null = null) {
    super(message);
    this.name = "GlimselError";
    this.helper = helper;
    this.code = code;
    this.status = status;
  }
}

/** Codes the client itself uses. */
export const Codes = {
  /** The helper ended (or closed its output) while an answer was due. */
  exited: "exited",
  /** The helper could not be started. */
  spawn: "spawn",
  /** The call took longer than its timeout. */
  timeout: "timeout",
  /** The caller's AbortSignal fired. */
  aborted: "aborted",
  /** The helper wrote something the protocol does not allow. */
  protocol: "protocol",
  /** The caller passed something unusable. */
  argument: "argument",
} as const;

/** Options every long call takes. */
export interface CallOptions {
  /** Aborts the call; the helper is stopped where the call owns it. */
  signal?: AbortSignal;
  /** Milliseconds before the call fails with the code "timeout". */
  timeout?: number;
}
