#!/usr/bin/python3
"""The picture sets of the Node benchmark, drawn from a fixed seed.

  pictures.py OUT

OUT/text/: pictures of known text and truth.json, one entry a picture with
the rows of its text, top to bottom, each row's pieces left to right.
OUT/matte/: composites of a subject of known alpha on a background, each
with its alpha as NAME.alpha.png, and truth.json.
The same on every run and machine with the same fonts and PIL.
"""
import json
import os
import random
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

OUT = sys.argv[1]
FONTS = {
    "DejaVu Sans": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "DejaVu Serif": "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "DejaVu Sans Mono": "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "Liberation Sans": "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "Liberation Serif": "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "Liberation Mono": "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
    "FreeSans": "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
    "FreeSerif": "/usr/share/fonts/truetype/freefont/FreeSerif.ttf",
    "Liberation Sans Bold": "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
}
MONO = ["DejaVu Sans Mono", "Liberation Mono"]
PHOTO = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"
GIFT = "/usr/share/matplotlib/mpl-data/sample_data/Minduka_Present_Blue_Pack.png"
WORDS = (
    "account address amount archive backup balance bridge budget button cache camera capture "
    "channel client column comment config counter crystal current custom daily debug default "
    "delete desktop device direct display window document download driver editor engine export "
    "feature figure filter folder format frame garden gateway global graph harbour header history "
    "import index invoice kernel keyboard ladder layout library light limit listen local manual "
    "market member memory message method mirror module monitor morning network notice number "
    "office option output packet palace parcel pencil picture planet player police portal "
    "printer profile public quarter random reader record region report result river router "
    "sample screen search season second server settings shadow signal source speaker station "
    "status storage stream summer system table target ticket timer toggle update upload "
    "valley vector version volume weather winter worker"
).split()


def rgb(c):
    return tuple(int(v) for v in c)


def font(name, size):
    return ImageFont.truetype(FONTS[name], size)


def phrase(rnd, f, width):
    """Words, numbers and punctuation that fit in width pixels."""
    out = ""
    while True:
        r = rnd.random()
        if r < 0.12:
            w = str(rnd.randrange(2, 99999))
        elif r < 0.18:
            w = f"{rnd.randrange(1, 999)}.{rnd.randrange(10, 99)}"
        elif r < 0.30:
            w = rnd.choice(WORDS).capitalize()
        else:
            w = rnd.choice(WORDS)
        if rnd.random() < 0.12:
            w += rnd.choice([",", ".", ":", ";", "%"])
        elif rnd.random() < 0.05:
            w = f"({w})"
        cand = w if not out else out + " " + w
        if f.getlength(cand) > width:
            return out or w[: max(1, len(w) // 2)]
        out = cand


def theme_colours(rnd, dark):
    """Text colour and two background colours with good contrast."""
    if dark:
        bg = [rnd.randrange(0, 60) for _ in range(3)]
        bg2 = [min(255, v + rnd.randrange(20, 70)) for v in bg]
        fg = [rnd.randrange(190, 256) for _ in range(3)]
    else:
        bg = [rnd.randrange(200, 256) for _ in range(3)]
        bg2 = [max(0, v - rnd.randrange(20, 70)) for v in bg]
        fg = [rnd.randrange(0, 70) for _ in range(3)]
    return rgb(fg), rgb(bg), rgb(bg2)


def background(rnd, kind, w, h, c1, c2):
    if kind == "plain":
        return Image.new("RGB", (w, h), c1)
    if kind == "gradient":
        t = np.linspace(0, 1, w if rnd.random() < 0.5 else h, dtype=np.float32)
        a = np.array(c1, np.float32) * (1 - t[:, None]) + np.array(c2, np.float32) * t[:, None]
        a = np.broadcast_to(a[None], (h, w, 3)) if len(t) == w else np.broadcast_to(a[:, None], (h, w, 3))
        return Image.fromarray(np.ascontiguousarray(a).round().astype(np.uint8))
    # noisy: the first colour with Gaussian noise of spread 14
    nrnd = np.random.default_rng(rnd.randrange(1 << 30))
    a = np.array(c1, np.float32)[None, None] + nrnd.normal(0, 14, (h, w, 3))
    return Image.fromarray(np.clip(a, 0, 255).round().astype(np.uint8))


def draw_rows(img, rows, fg):
    """rows: [(y, [(x, text, font), ...]), ...] drawn at the text's top."""
    d = ImageDraw.Draw(img)
    truth = []
    for y, pieces in rows:
        for x, t, f in pieces:
            d.text((x, y), t, font=f, fill=fg)
        truth.append([t for _, t, _ in pieces])
    return truth


def page(rnd, fname, size, dark, bgkind):
    f = font(fname, size)
    w = rnd.randrange(max(420, size * 14), 1180)
    margin = rnd.randrange(size // 2 + 6, size + 24)
    step = int(size * rnd.uniform(1.35, 1.7))
    n = rnd.randrange(2, 6) if size >= 28 else rnd.randrange(3, 8)
    h = 2 * margin + n * step + rnd.randrange(0, 31)
    fg, c1, c2 = theme_colours(rnd, dark)
    img = background(rnd, bgkind, w, h, c1, c2)
    rows = [(margin + i * step, [(margin, phrase(rnd, f, w - 2 * margin), f)]) for i in range(n)]
    return img, draw_rows(img, rows, fg)


def terminal(rnd, fname, size, dark):
    f = font(fname, size)
    cw = f.getlength("M")
    cols = rnd.randrange(60, 96)
    w = int(cols * cw) + 24
    step = int(size * 1.25) + 1
    users = ["root", "alice", "build", "www-data"]
    lines = [f"$ ls -l /srv/{rnd.choice(WORDS)}"]
    for _ in range(rnd.randrange(5, 12)):
        perm = rnd.choice(["-rw-r--r--", "drwxr-xr-x", "-rwxr-xr-x", "-rw-------"])
        u = rnd.choice(users)
        name = rnd.choice(WORDS) + rnd.choice([".log", ".txt", ".conf", "", ".tar.gz", "_2"])
        lines.append(f"{perm} 1 {u:<8} {u:<8} {rnd.randrange(0, 999999):>7} Mar {rnd.randrange(1, 29):>2} "
                     f"{rnd.randrange(0, 24):02}:{rnd.randrange(0, 60):02} {name}")
    lines.append(f"$ grep -c {rnd.choice(WORDS)} /var/log/{rnd.choice(WORDS)}.log")
    lines.append(str(rnd.randrange(0, 5000)))
    lines.append(f"user@host:~/{rnd.choice(WORDS)}$ make -j{rnd.randrange(2, 16)}")
    h = 16 + len(lines) * step + rnd.randrange(4, 20)
    if dark:
        fg, c1 = rgb([rnd.randrange(180, 230)] * 3), (30, 30, 30)
        fg = rnd.choice([fg, (120, 230, 120), (230, 230, 230)])
    else:
        fg, c1 = (20, 20, 20), (250, 250, 245)
    img = Image.new("RGB", (w, h), c1)
    rows = [(10 + i * step, [(12, t[:cols], f)]) for i, t in enumerate(lines)]
    return img, draw_rows(img, rows, fg)


def columns(rnd, fname, size, dark, bgkind):
    f = font(fname, size)
    ncol = rnd.randrange(3, 5)
    kinds = [rnd.choice(["word", "number", "money", "date"]) for _ in range(ncol)]
    kinds[0] = "word"

    def cell(k):
        if k == "word":
            return rnd.choice(WORDS).capitalize()
        if k == "number":
            return str(rnd.randrange(1, 100000))
        if k == "money":
            return f"{rnd.randrange(1, 9999)}.{rnd.randrange(0, 100):02}"
        return f"2026-{rnd.randrange(1, 13):02}-{rnd.randrange(1, 29):02}"

    nrow = rnd.randrange(4, 9)
    heads = {"word": "Name", "number": "Count", "money": "Total", "date": "Date"}
    table = [[heads[k].upper() if size < 30 else heads[k] for k in kinds]]
    table += [[cell(k) for k in kinds] for _ in range(nrow)]
    gap = rnd.randrange(size * 2, size * 4)
    widths = [max(f.getlength(r[c]) for r in table) for c in range(ncol)]
    xs, x = [], 16
    for c in range(ncol):
        xs.append(x)
        x += int(widths[c]) + gap
    w = x - gap + 16 + rnd.randrange(0, 40)
    step = int(size * 1.6)
    h = 24 + len(table) * step + rnd.randrange(0, 20)
    fg, c1, c2 = theme_colours(rnd, dark)
    img = background(rnd, bgkind, w, h, c1, c2)
    rows = [(14 + i * step, [(xs[c], r[c], f) for c in range(ncol)]) for i, r in enumerate(table)]
    return img, draw_rows(img, rows, fg)


def edge(rnd, fname, size, dark, bgkind, where):
    """One or two lines that end at the right edge, sit at the bottom edge, or a thin strip."""
    f = font(fname, size)
    fg, c1, c2 = theme_colours(rnd, dark)
    if where == "strip":
        w = rnd.randrange(300, 640)
        h = rnd.randrange(size + 6, 32)
        t = phrase(rnd, f, w - 20)
        img = background(rnd, bgkind, w, h, c1, c2)
        top = (h - (f.getbbox(t)[3] - f.getbbox(t)[1])) // 2 - f.getbbox(t)[1]
        return img, draw_rows(img, [(top, [(8, t, f)])], fg)
    w = rnd.randrange(20, 36) * 32 + rnd.randrange(5, 28)
    h = rnd.randrange(3, 6) * 32 + rnd.randrange(size // 2 + 8, 31) if where == "bottom" else rnd.randrange(90, 260)
    img = background(rnd, bgkind, w, h, c1, c2)
    rows = []
    if where == "right":
        # a line at the top left, and a line whose last letter ends 1 to 4 px from the right edge
        t0 = phrase(rnd, f, w // 2)
        rows.append((12, [(12, t0, f)]))
        t = phrase(rnd, f, int(w * 0.6))
        x = w - rnd.randrange(1, 5) - int(round(f.getbbox(t)[2]))
        rows.append((h - size * 2 - 10, [(x, t, f)]))
    else:
        # a line at the top, and one whose glyphs end 1 to 4 px above the bottom edge
        t0 = phrase(rnd, f, w - 40)
        rows.append((10, [(16, t0, f)]))
        t = phrase(rnd, f, w - 40)
        b = f.getbbox("Hg" + t)
        rows.append((h - rnd.randrange(1, 5) - b[3], [(16, t, f)]))
    return img, draw_rows(img, rows, fg)


def text_set(out):
    rnd = random.Random(2101)
    os.makedirs(out, exist_ok=True)
    sans = ["DejaVu Sans", "DejaVu Serif", "Liberation Sans", "Liberation Serif", "FreeSans", "FreeSerif",
            "DejaVu Sans Mono", "Liberation Mono", "Liberation Sans Bold"]
    sizes = [12, 14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 48]
    bgs = ["plain", "gradient", "noisy"]
    items = []
    # 24 pages of lines: every font, sizes 12-48, three backgrounds, light and dark
    for i in range(24):
        fname, size, dark, bg = sans[i % len(sans)], sizes[i % len(sizes)], i % 2 == 1, bgs[(i // 2) % 3]
        items.append(("page", fname, size, dark, bg, page(rnd, fname, size, dark, bg)))
    # 8 terminal listings
    for i in range(8):
        fname, size, dark = MONO[i % 2], [12, 13, 14, 15, 16, 18, 20, 14][i], i % 4 != 3
        items.append(("terminal", fname, size, dark, "plain", terminal(rnd, fname, size, dark)))
    # 8 tables in columns
    for i in range(8):
        fname, size, dark, bg = sans[(i * 2 + 1) % len(sans)], [14, 16, 18, 20, 24, 28, 32, 16][i], i % 2 == 0, bgs[i % 3]
        items.append(("columns", fname, size, dark, bg, columns(rnd, fname, size, dark, bg)))
    # 8 at the edges: right edge, bottom edge, strips under 32 px high
    for i, where in enumerate(["right", "right", "right", "bottom", "bottom", "bottom", "strip", "strip"]):
        fname, size = sans[(i * 5) % len(sans)], [16, 20, 28, 16, 20, 24, 16, 18][i]
        dark, bg = i % 2 == 1, bgs[i % 3]
        items.append((f"edge-{where}", fname, size, dark, bg, edge(rnd, fname, size, dark, bg, where)))
    truth = []
    for n, (kind, fname, size, dark, bg, (img, rows)) in enumerate(items):
        name = f"{n + 1:02}-{kind}"
        img.save(os.path.join(out, name + ".png"))
        truth.append({"name": name, "file": name + ".png", "kind": kind, "font": fname, "size": size,
                      "theme": "dark" if dark else "light", "background": bg,
                      "width": img.width, "height": img.height, "rows": rows})
    with open(os.path.join(out, "truth.json"), "w") as f:
        json.dump(truth, f, indent=1)


# The composites: subjects are drawn 4 times larger and reduced, so that their
# edges carry partial alpha, as a real cut-out's do.
SS = 4


def canvas(w, h):
    return Image.new("L", (w * SS, h * SS), 0)


def reduce(mask, w, h):
    return mask.resize((w, h), Image.BOX)


def star(d, cx, cy, r, points=5):
    pts = []
    for k in range(points * 2):
        a = np.pi / points * k - np.pi / 2
        rr = r if k % 2 == 0 else r * 0.45
        pts.append((cx + rr * np.cos(a), cy + rr * np.sin(a)))
    d.polygon(pts, fill=255)


def figure(d, cx, top, hgt):
    """A standing person: head, body, arms and legs."""
    u = hgt / 8
    d.ellipse((cx - u * 0.75, top, cx + u * 0.75, top + u * 1.5), fill=255)
    d.rounded_rectangle((cx - u * 1.3, top + u * 1.7, cx + u * 1.3, top + u * 4.6), radius=u * 0.6, fill=255)
    w = int(u * 0.55)
    d.line((cx - u * 1.1, top + u * 2.0, cx - u * 2.1, top + u * 4.4), fill=255, width=w)
    d.line((cx + u * 1.1, top + u * 2.0, cx + u * 2.3, top + u * 3.4), fill=255, width=w)
    d.line((cx - u * 0.7, top + u * 4.4, cx - u * 1.1, top + u * 8), fill=255, width=int(u * 0.75))
    d.line((cx + u * 0.7, top + u * 4.4, cx + u * 1.0, top + u * 8), fill=255, width=int(u * 0.75))


def bg_image(rnd, kind, w, h):
    nrnd = np.random.default_rng(rnd.randrange(1 << 30))
    c1 = [rnd.randrange(40, 230) for _ in range(3)]
    c2 = [rnd.randrange(40, 230) for _ in range(3)]
    if kind in ("plain", "gradient", "noisy"):
        return background(rnd, kind, w, h, rgb(c1), rgb(c2))
    y, x = np.mgrid[0:h, 0:w]
    if kind == "wallpaper":  # diagonal gradient with soft waves
        t = (x / w + y / h) / 2 + 0.08 * np.sin(x / w * 7 + y / h * 3)
        a = np.array(c1)[None, None] * (1 - t[..., None]) + np.array(c2)[None, None] * t[..., None]
    elif kind == "checks":
        s = rnd.randrange(24, 64)
        m = ((x // s + y // s) % 2)[..., None]
        a = np.array(c1)[None, None] * m + np.array(c2)[None, None] * (1 - m)
    elif kind == "stripes":
        s = rnd.randrange(16, 48)
        m = (((x + y) // s) % 2)[..., None]
        a = np.array(c1)[None, None] * m + np.array(c2)[None, None] * (1 - m)
    elif kind == "blobs":  # blurred coloured blobs, like an out-of-focus room
        img = Image.new("RGB", (w, h), rgb(c1))
        d = ImageDraw.Draw(img)
        for _ in range(60):
            cx, cy, r = rnd.randrange(w), rnd.randrange(h), rnd.randrange(20, max(40, w // 5))
            d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=rgb([rnd.randrange(256) for _ in range(3)]))
        return img.filter(ImageFilter.GaussianBlur(max(6, w // 60)))
    elif kind == "dots":
        s = rnd.randrange(20, 40)
        m = (((x % s) - s / 2) ** 2 + ((y % s) - s / 2) ** 2 < (s / 4) ** 2)[..., None]
        a = np.array(c1)[None, None] * m + np.array(c2)[None, None] * (1 - m)
    else:  # photo: the photograph itself, blurred, as a busy background
        img = Image.open(PHOTO).convert("RGB").resize((w, h), Image.BILINEAR)
        return img.filter(ImageFilter.GaussianBlur(8))
    a = a + nrnd.normal(0, 3, a.shape)
    return Image.fromarray(np.clip(a, 0, 255).round().astype(np.uint8))


def subject_layer(rnd, kind, w, h):
    """The subject's colours (RGB, picture size) and its alpha (L)."""
    m = canvas(w, h)
    d = ImageDraw.Draw(m)
    colour = Image.new("RGB", (w, h), rgb([rnd.randrange(256) for _ in range(3)]))
    s = min(w, h) * SS
    cx, cy = w * SS * rnd.uniform(0.4, 0.6), h * SS * rnd.uniform(0.4, 0.6)
    if kind == "star":
        star(d, cx, cy, s * rnd.uniform(0.3, 0.42))
    elif kind == "circle":
        r = s * rnd.uniform(0.25, 0.38)
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=255)
        # shaded like a ball
        y, x = np.mgrid[0:h, 0:w]
        t = np.clip(((x - cx / SS) ** 2 + (y - cy / SS) ** 2) ** 0.5 / (r / SS), 0, 1)[..., None]
        base = np.array(colour.getpixel((0, 0)), np.float32)
        colour = Image.fromarray((base * (1 - 0.5 * t) + 255 * 0.2 * (1 - t)).clip(0, 255).astype(np.uint8))
    elif kind == "shapes":
        d.rounded_rectangle((cx - s * 0.35, cy - s * 0.25, cx + s * 0.05, cy + s * 0.25), radius=s * 0.05, fill=255)
        star(d, cx + s * 0.2, cy, s * 0.2, 6)
    elif kind == "figure":
        hgt = h * SS * rnd.uniform(0.7, 0.85)
        figure(d, cx, (h * SS - hgt) / 2, hgt)
    elif kind == "card":
        cw, ch = w * SS * rnd.uniform(0.45, 0.6), h * SS * rnd.uniform(0.4, 0.55)
        d.rounded_rectangle((cx - cw / 2, cy - ch / 2, cx + cw / 2, cy + ch / 2), radius=s * 0.03, fill=255)
        colour = Image.new("RGB", (w, h), rgb([rnd.randrange(225, 256) for _ in range(3)]))
        cd = ImageDraw.Draw(colour)
        f = font(rnd.choice(["DejaVu Sans", "Liberation Serif", "Liberation Sans Bold"]), max(14, int(ch / SS / 9)))
        x0, y0 = (cx - cw / 2) / SS + 16, (cy - ch / 2) / SS + 14
        for i in range(5):
            cd.text((x0, y0 + i * f.size * 1.5), phrase(rnd, f, cw / SS - 32), font=f, fill=(30, 30, 40))
    elif kind in ("photo", "cameo"):
        pw = int(w * rnd.uniform(0.4, 0.55))
        ph = int(pw * 600 / 512)
        if ph > h * 0.85:
            ph = int(h * 0.85)
            pw = int(ph * 512 / 600)
        x0, y0 = int(cx / SS - pw / 2), int(cy / SS - ph / 2)
        box = (x0 * SS, y0 * SS, (x0 + pw) * SS, (y0 + ph) * SS)
        if kind == "photo":
            d.rectangle((box[0], box[1], box[2] - 1, box[3] - 1), fill=255)
        else:
            d.ellipse(box, fill=255)
        colour = Image.new("RGB", (w, h))
        colour.paste(Image.open(PHOTO).convert("RGB").resize((pw, ph), Image.LANCZOS), (x0, y0))
    else:  # gift: the drawing with its own alpha, enlarged
        g = Image.open(GIFT).convert("RGBA")
        side = int(min(w, h) * rnd.uniform(0.5, 0.7))
        g = g.resize((side, side), Image.LANCZOS)
        x0, y0 = int(cx / SS - side / 2), int(cy / SS - side / 2)
        colour = Image.new("RGB", (w, h))
        colour.paste(g.convert("RGB"), (x0, y0))
        alpha = Image.new("L", (w, h), 0)
        alpha.paste(g.getchannel("A"), (x0, y0))
        return colour, alpha
    return colour, reduce(m, w, h)


def matte_set(out):
    rnd = random.Random(2102)
    os.makedirs(out, exist_ok=True)
    plan = [
        ("star", "wallpaper", 1024, 768), ("star", "noisy", 640, 480), ("circle", "stripes", 800, 600),
        ("circle", "plain", 500, 700), ("shapes", "checks", 900, 900), ("shapes", "gradient", 1280, 720),
        ("figure", "gradient", 600, 800), ("figure", "dots", 768, 1024), ("figure", "blobs", 1024, 683),
        ("card", "wallpaper", 1000, 750), ("card", "blobs", 720, 540), ("photo", "plain", 900, 700),
        ("photo", "stripes", 1100, 800), ("cameo", "wallpaper", 800, 800), ("gift", "checks", 700, 525),
        ("gift", "photo", 960, 640),
    ]
    truth = []
    for n, (kind, bgkind, w, h) in enumerate(plan):
        name = f"{n + 1:02}-{kind}-{bgkind}"
        bg = bg_image(rnd, bgkind, w, h)
        colour, alpha = subject_layer(rnd, kind, w, h)
        a = np.asarray(alpha, np.float32)[..., None] / 255
        pic = np.asarray(colour, np.float32) * a + np.asarray(bg, np.float32) * (1 - a)
        Image.fromarray(pic.round().astype(np.uint8)).save(os.path.join(out, name + ".png"))
        alpha.save(os.path.join(out, name + ".alpha.png"))
        truth.append({"name": name, "file": name + ".png", "alpha": name + ".alpha.png", "subject": kind,
                      "background": bgkind, "width": w, "height": h})
    with open(os.path.join(out, "truth.json"), "w") as f:
        json.dump(truth, f, indent=1)


if __name__ == "__main__":
    text_set(os.path.join(OUT, "text"))
    matte_set(os.path.join(OUT, "matte"))
