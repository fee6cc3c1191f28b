#!/usr/bin/python3
"""The host's side of the website capture demonstration.

  web_host.py GLIMSEL_WEB OUT_DIR

Serves a small test site on loopback, starts glimsel-web, opens a 1280x720
page, loads the site, reads its title with eval, writes one frame as
OUT_DIR/frame.png and one preview as OUT_DIR/preview.jpg, then closes.
"""
import base64
import json
import os
import select
import subprocess
import sys
import time

from PIL import Image

SITE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Glimsel test site</title>
<style>
 body { margin: 0; font: 32px sans-serif; background: #f4f1ea; }
 header { background: #2b5797; color: white; padding: 40px; }
 .row { display: flex; gap: 20px; padding: 40px; }
 .box { flex: 1; height: 200px; border-radius: 16px; }
</style></head>
<body>
 <header>A page served on loopback by the demonstration</header>
 <div class="row">
  <div class="box" style="background:#e81123"></div>
  <div class="box" style="background:#00a300"></div>
  <div class="box" style="background:#ffc40d"></div>
 </div>
 <p style="padding: 0 40px">Rendered off-screen at two device pixels per CSS pixel.</p>
</body></html>
"""


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Web:
    def __init__(self, exe):
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 1

    def read_line(self, limit=30):
        ready, _, _ = select.select([self.p.stdout], [], [], limit)
        if not ready:
            raise SystemExit("glimsel-web did not answer within %d s" % limit)
        line = self.p.stdout.readline()
        if not line:
            raise SystemExit("glimsel-web ended early (status %s)" % self.p.wait())
        return json.loads(line)

    def ask(self, command, *fields):
        n = self.next_id
        self.next_id += 1
        line = " ".join([str(n), command, *fields])
        print("  host ->", line if len(line) < 90 else line[:87] + "...")
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()
        reply = self.read_line()
        shown = json.dumps(reply, separators=(",", ":"))
        print("  host <-", shown if len(shown) < 90 else shown[:87] + "...")
        if reply.get("id") != n or "error" in reply:
            raise SystemExit("unexpected reply: %s" % shown)
        return reply

    def read_bytes(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.p.stdout.read1(count - len(data))
            if not chunk:
                raise SystemExit("the frame ended after %d of %d bytes" % (len(data), count))
            data += chunk
        return bytes(data)


def main():
    exe, out = sys.argv[1], sys.argv[2]
    site = os.path.join(out, "site")
    os.makedirs(site, exist_ok=True)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(SITE)
    server = subprocess.Popen(
        ["/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site, "0"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(server.stdout.readline().split(" port ")[1].split()[0])
        url = "http://127.0.0.1:%d/" % port
        print("test site:", url)
        web = Web(exe)
        start = time.monotonic()
        print("  glimsel-web says", json.dumps(web.read_line(), separators=(",", ":")),
              "after %.2f s" % (time.monotonic() - start))
        web.ask("open", "1280", "720")
        web.ask("load", b64(url))
        title = web.ask("eval", b64("document.title"))["value"]
        print("page title read with eval:", title)
        header = web.ask("frame")["frame"]
        pixels = web.read_bytes(header["bytes"])
        # cairo's pixels on this little-endian machine: blue, green, red, unused.
        Image.frombuffer("RGB", (header["width"], header["height"]), pixels, "raw", "BGRX", 0, 1) \
            .save(os.path.join(out, "frame.png"))
        preview = web.ask("preview")["value"]
        with open(os.path.join(out, "preview.jpg"), "wb") as f:
            f.write(base64.b64decode(preview.split(",", 1)[1]))
        web.ask("close")
        print("glimsel-web ended with status", web.p.wait(timeout=30))
        with Image.open(os.path.join(out, "preview.jpg")) as jpeg:
            print("frame:   %s/frame.png (%dx%d PNG)" % (out, header["width"], header["height"]))
            print("preview: %s/preview.jpg (%dx%d JPEG)" % (out, jpeg.width, jpeg.height))
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
