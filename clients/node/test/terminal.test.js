// The glimsel command line typed into a real terminal (a tmux pane running
// bash) on the portal desktop (run inside tests/harness/run.py portal): Ctrl-C
// ends a recording with a file that plays, help, the version, a wrong output.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const bin = fileURLToPath(new URL("../bin", import.meta.url));
const version = JSON.parse(readFileSync(fileURLToPath(new URL("../package.json", import.meta.url)), "utf8")).version;
const dir = mkdtempSync(join(tmpdir(), "glimsel-terminal-test-"));
// A server of its own, its socket under /tmp/tmux-UID (a path in TMPDIR may be too long for a socket).
const server = `glimsel-terminal-${process.pid}`;
const [W, H] = (process.env.GLIMSEL_DESKTOP_SIZE ?? "640x480").split("x").map(Number);
const LOCK = "/tmp/glimsel-portal-screenshot.lock";

const tmux = (...args) => execFileSync("tmux", ["-L", server, ...args], { encoding: "utf8" });

/** What the pane shows, its history too, lines joined where the pane wrapped them. */
const screen = () => tmux("capture-pane", "-p", "-J", "-S", "-2000", "-t", "t");

/** Types a line into the shell as a person would, with Enter. */
function type(line) {
  tmux("send-keys", "-t", "t", "-l", line);
  tmux("send-keys", "-t", "t", "Enter");
}

/** Waits for the pattern on the screen (a generous bound, not a timing). */
async function shown(pattern, ms = 120000) {
  const t0 = Date.now();
  for (;;) {
    const s = screen();
    const m = pattern.exec(s);
    if (m) return m;
    if (Date.now() - t0 > ms) assert.fail(`not on the screen within ${ms} ms: ${pattern}\n${s}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

let runs = 0;
/** Types a command followed by its exit status; resolves with what it printed and the status. */
async function command(line, during) {
  const n = ++runs;
  type(`${line}; echo "[status ${n}: $?]"`);
  if (during) await during();
  const m = await shown(new RegExp(`\\[status ${n}: (\\d+)\\]`));
  const s = screen();
  const from = s.lastIndexOf(`; echo "[status ${n}: $?]"`);
  return { status: Number(m[1]), printed: s.slice(s.indexOf("\n", from) + 1, s.indexOf(`[status ${n}:`, from + 20)) };
}

const probe = (file) => {
  const out = execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames,width,height,codec_name", "-of", "json", file], { encoding: "utf8" });
  const s = JSON.parse(out).streams[0];
  return { codec: s.codec_name, width: s.width, height: s.height, frames: Number(s.nb_read_frames) };
};

let painter;
before(() => {
  // bash without start files, in the folder of the test, with this tree's glimsel first on PATH
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, PS1: "$ ", TERM: "screen" };
  execFileSync("tmux", ["-L", server, "-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "-c", dir, "bash --norc --noprofile"], { env });
  // Frames flow only while the screen changes.
  let i = 0;
  const colours = ["#cc3366", "#33cc66"];
  painter = setInterval(() => execFile("swaymsg", ["-q", "output", "*", "bg", colours[i++ % 2], "solid_color"], () => {}), 100);
});
after(() => {
  clearInterval(painter);
  try {
    const path = tmux("display-message", "-p", "#{socket_path}").trim();
    tmux("kill-server");
    rmSync(path, { force: true });
  } catch {
    // already gone
  }
  rmSync(dir, { recursive: true, force: true });
});

test("help and the version in the terminal", async () => {
  const help = await command("glimsel -h");
  assert.equal(help.status, 0);
  assert.match(help.printed, /^Usage: glimsel COMMAND/);
  assert.match(help.printed, /^ {2}glimsel record OUT\.mp4 .*--codec C\]$/m);
  const recordHelp = await command("glimsel record -h");
  assert.equal(recordHelp.status, 0);
  assert.match(recordHelp.printed, /^Usage: glimsel record /);
  const v = await command("glimsel --version");
  assert.equal(v.status, 0, v.printed);
  assert.equal(v.printed, `glimsel ${version}\n`);
});

test("Ctrl-C during glimsel record: exit status 0 and a file whose frames ffprobe counts", async () => {
  const r = await command("glimsel record held.mp4", async () => {
    await shown(/glimsel: recording \d+x\d+ to .*held\.mp4 \(Ctrl-C ends it\)/);
    await shown(/glimsel: recording: 2 s$/m);
    tmux("send-keys", "-t", "t", "C-c");
  });
  assert.equal(r.status, 0, r.printed);
  assert.match(r.printed, new RegExp(`^glimsel: recording ${W}x${H} to ${dir}/held\\.mp4 \\(Ctrl-C ends it\\)$`, "m"));
  // the terminal echoes Ctrl-C as ^C where the cursor was
  const done = /^(?:\^C)?Recorded (\d+\.\d) s \((\d+) frames, (\d+)x(\d+)\) to (.*)\.$/m.exec(r.printed);
  assert.ok(done, r.printed);
  assert.deepEqual([done[3], done[4], done[5]].map(String), [String(W), String(H), join(dir, "held.mp4")]);
  assert.doesNotMatch(r.printed, /exit status|ended while/);
  const p = probe(join(dir, "held.mp4"));
  assert.deepEqual([p.codec, p.width, p.height], ["h264", W, H]);
  assert.equal(p.frames, Number(done[2]));
  // An encoder starved of CPU misses frames: only "several" is certain.
  assert.ok(p.frames >= 2, `${p.frames} frames in ${done[1]} s`);
});

test("an output that cannot be written: ffmpeg's reason at once, no file", async () => {
  const t0 = Date.now();
  const r = await command("glimsel record missing/out.webm --seconds 20");
  assert.equal(r.status, 1);
  assert.match(r.printed, new RegExp(`^glimsel: The encoder stopped at once \\(exit status 1\\): ${dir}/missing/out\\.webm: No such file or directory$`, "m"));
  assert.doesNotMatch(r.printed, /recording: /);
  assert.ok(Date.now() - t0 < 20000, "it waited for the recording's time");
  assert.equal(existsSync(join(dir, "missing")), false);
});

test("an area recording says the video's size; WebM is VP9", async () => {
  // The portal's screenshot backend writes one file for every stack: take its lock as the other tests do.
  const r = await command(`flock -w 120 ${LOCK} glimsel record area.webm --seconds 1 --area --test-drag 100,60,420,300`);
  assert.equal(r.status, 0, r.printed);
  assert.match(r.printed, /^glimsel: area 320x240 at 100,60$/m);
  assert.match(r.printed, new RegExp(`^glimsel: recording 320x240 to ${dir}/area\\.webm$`, "m"));
  assert.match(r.printed, /^Recorded \d+\.\d s \(\d+ frames, 320x240\) to /m);
  const p = probe(join(dir, "area.webm"));
  assert.deepEqual([p.codec, p.width, p.height], ["vp9", 320, 240]);
});
