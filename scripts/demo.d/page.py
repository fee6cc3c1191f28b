"""Writes the demonstration's page of pictures.

  page.py OUT_DIR

OUT_DIR holds one folder per demo step (10-archive, 20-capture, ...); the page,
OUT_DIR/page.html, shows what each step left there, with relative links, and
says which files a step did not produce.
"""
import html
import os
import sys

STYLE = """
body { margin: 0; padding: 24px 32px; background: #eceae4; color: #1d1d1f;
       font: 16px/1.45 "DejaVu Sans", sans-serif; }
h1 { margin: 0 0 4px; font-size: 30px; }
h2 { margin: 28px 0 6px; font-size: 22px; border-bottom: 2px solid #c9c5ba; }
p.what { margin: 0 0 10px; max-width: 1150px; }
.row { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
figure { margin: 0; background: white; padding: 8px; border-radius: 8px;
         box-shadow: 0 1px 3px rgba(0,0,0,.15); }
figure img { display: block; max-width: 400px; max-height: 300px; }
figure.wide img { max-width: 620px; max-height: 360px; }
figcaption { font-size: 14px; margin-top: 6px; max-width: 400px; }
figure.wide figcaption { max-width: 620px; }
pre { margin: 0; background: white; padding: 10px 14px; border-radius: 8px;
      font: 14px/1.4 "DejaVu Sans Mono", monospace; white-space: pre-wrap; max-width: 1150px; }
.missing { color: #a0201a; font-style: italic; }
code { font: 14px "DejaVu Sans Mono", monospace; background: #f6f4ee; padding: 0 3px; }
"""


class Page:
    def __init__(self, root):
        self.root = root
        self.parts = []

    def path(self, rel):
        return os.path.join(self.root, rel)

    def section(self, title, what):
        self.parts.append(f"<h2>{html.escape(title)}</h2><p class=what>{what}</p>")

    def row(self, figures):
        self.parts.append("<div class=row>" + "".join(figures) + "</div>")

    def figure(self, rel, caption, wide=False):
        cls = " class=wide" if wide else ""
        if not os.path.isfile(self.path(rel)):
            return (f"<figure{cls}><figcaption><span class=missing>{html.escape(rel)} was not produced"
                    f"</span><br>{caption}</figcaption></figure>")
        return (f"<figure{cls}><a href=\"{html.escape(rel)}\"><img src=\"{html.escape(rel)}\" alt=\"\"></a>"
                f"<figcaption>{caption}<br><code>{html.escape(rel)}</code></figcaption></figure>")

    def text(self, rel):
        if not os.path.isfile(self.path(rel)):
            self.parts.append(f"<p class=missing>{html.escape(rel)} was not produced.</p>")
            return
        with open(self.path(rel), encoding="utf-8", errors="replace") as f:
            body = f.read()
        self.parts.append(f"<pre>{html.escape(body)}</pre>")

    def write(self, name):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write("<!doctype html><html><head><meta charset=utf-8><title>Glimsel demonstration</title>"
                    f"<style>{STYLE}</style></head><body>\n" + "\n".join(self.parts) + "\n</body></html>\n")


def words(page, rel):
    """The text reader's boxes and words, one line each."""
    if not os.path.isfile(page.path(rel)):
        return ""
    rows = []
    for line in open(page.path(rel), encoding="utf-8").read().splitlines():
        box, _, text = line.partition("\t")
        rows.append(f"<b>{html.escape(text)}</b> at {html.escape(box)}")
    return "Words read: " + "; ".join(rows) + "." if rows else ""


def cli_section(page):
    page.section("The glimsel command line",
                 "The last step runs the Node client's <code>glimsel</code> command as a person would; "
                 "each command and what it printed is in <code>60-cli/commands.txt</code>.")
    if os.path.isfile(page.path("60-cli/skipped.txt")):
        page.text("60-cli/skipped.txt")
        return
    page.row([
        page.figure("60-cli/screenshot.png", "<code>glimsel screenshot</code> of the desktop with a window of notes"),
        page.figure("60-cli/record-still.png", "<code>glimsel record --seconds 3</code>: the middle frame of the file, "
                    "the window's clock line red while it records"),
        page.figure("60-cli/ocr-boxes.png", "<code>glimsel ocr --json</code> of the screenshot: its lines and boxes "
                    "drawn over it"),
        page.figure("60-cli/cutout-checker.png", "<code>glimsel cutout</code>: its PNG over a checkerboard"),
        page.figure("60-cli/web.png", "<code>glimsel web</code> of the loopback test site"),
    ])
    page.text("60-cli/commands.txt")


def main(root):
    page = Page(root)
    page.parts.append("<h1>Glimsel demonstration</h1><p class=what>What each step of "
                      "<code>scripts/demo.sh</code> produced, from the files in this folder. "
                      "Click a picture for it at full size.</p>")

    page.section("Screenshot (glimsel-capture screenshot)",
                 "Through the real desktop portal of a headless 800x600 desktop filled with #3366cc.")
    page.row([page.figure("20-capture/shot.png", "the saved screenshot")])

    page.section("On GNOME's own desktop (glimsel-capture through GNOME's portal back-end)",
                 "A headless GNOME 43 desktop: GNOME asks before a program may take screenshots "
                 "(Deny gives the permission error, a grant in the permission store the picture) and "
                 "shows its own chooser for a recording, answered here through accessibility.")
    page.row([page.figure("22-gnome/question.png", "GNOME asks before the first screenshot"),
              page.figure("22-gnome/shot.png", "the screenshot once granted"),
              page.figure("22-gnome/chooser.png", "GNOME's chooser, the monitor selected"),
              page.figure("22-gnome/still.png", "the first frame of the recording")])
    page.text("22-gnome/lines.txt")
    page.section("Recording (glimsel-capture record)",
                 "About 3 s at 30 frames a second into an MP4 file while the desktop changed colour: "
                 "a frame of <code>25-record/record.mp4</code> for each colour.")
    page.row([page.figure(f"25-record/still-{n}.png", f"a frame showing {colour}") for n, colour in
              enumerate(("#cc3366", "#3366cc", "#33aa55"))])

    page.section("Area picker (glimsel-picker)",
                 "The host's still picture of a two-monitor desktop, the overlay in the middle of a real "
                 "drag, the area picked by a scripted drag over the white square, and a crop without a window.")
    page.row([
        page.figure("40-picker/desktop.png", "the still picture the picker shows (2304x768)", wide=True),
        page.figure("40-picker/picker-overlay-mid-drag.png", "the overlay mid-drag", wide=True),
        page.figure("40-picker/area.png", "the picked area (200x200)"),
        page.figure("40-picker/crop.png", "the crop (40x30)"),
    ])

    page.section("Text reader (glimsel-text)",
                 "Each box the detection model found, drawn over the picture with the words the recognition "
                 "model read in it. " + words(page, "30-models/words.txt"))
    page.row([page.figure("30-models/boxes.png", "text boxes and their words", wide=True)])

    page.section("Background removal (glimsel-matte)",
                 "The mask bytes are used as alpha as they are: 0 is background, 255 the subject.")
    page.row([
        page.figure("30-models/picture.png", "the picture"),
        page.figure("30-models/mask.png", "the mask"),
        page.figure("30-models/cutout-checker.png", "the cut-out on a checkerboard"),
    ])

    page.section("Website capture (glimsel-web)",
                 "A test site served on loopback, opened at 1280x720: a raw frame of the page and its JPEG preview.")
    page.row([
        page.figure("50-web/frame.png", "the frame (BGRA bytes saved as PNG)", wide=True),
        page.figure("50-web/preview.jpg", "the preview (JPEG)"),
    ])

    page.section("Archive (libglimsel-archive)",
                 "The entries of <code>10-archive/app.asar</code> and the file kept beside it.")
    page.text("10-archive/listing.txt")

    cli_section(page)
    page.write("page.html")
    print(os.path.join(root, "page.html"))


if __name__ == "__main__":
    main(sys.argv[1])
