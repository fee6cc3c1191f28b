"""Host-side steps of the models demonstration (not part of the executables).

The host prepares tensors and pictures for glimsel-text and glimsel-matte and
interprets what they write. Subcommands:
  picture OUT.png                       draw a test picture with text on a card
  detect-input PIC OUT.f32              detection tensor; prints its shape
  regions PIC MAP SHAPE DIR             text boxes from the detection output;
                                        writes DIR/region-N.f32, prints "N box shape"
  decode OUT SHAPE KEYS                 greedy reading of a recognition output
  matte-input PIC OUT.rgba              the picture at 1024x1024, 4 bytes a pixel
  matte-output PIC MASK MASK.png CUT.png CHECKER.png
                                        mask, cut-out, and the cut-out over a checkerboard
  boxes PIC WORDS OUT.png               the text boxes and their words drawn over PIC
  checker PIC.png OUT.png               a transparent picture over a checkerboard
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
LINES = ["GLIMSEL READS TEXT", "Invoice 2026-0415", "Total: 42.50 EUR"]


def picture(out):
    w, h = 960, 640
    y, x = np.mgrid[0:h, 0:w]
    bg = np.stack([60 + x * 80 // w, 110 + y * 60 // h, 90 + (x + y) % 37], -1)
    # A shaded ball on the right, the subject for the background cut-out.
    r2 = ((x - 760) ** 2 + (y - 330) ** 2) / 150.0 ** 2
    light = np.clip(1.1 - ((x - 710) ** 2 + (y - 280) ** 2) / 260.0 ** 2, 0.15, 1)
    ball = np.stack([230 * light, 60 * light, 40 * light], -1)
    bg = np.where((r2 < 1)[..., None], ball, bg)
    img = Image.fromarray(bg.astype(np.uint8), "RGB")
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((40, 170, 560, 470), radius=24, fill=(250, 248, 240))
    font = ImageFont.truetype(FONT, 34)
    for i, line in enumerate(LINES):
        d.text((70, 205 + i * 85), line, font=font, fill=(20, 20, 30))
    img.save(out)
    print(f"picture {w}x{h}: a card with the lines " + " | ".join(LINES) + ", and a red ball")


def load(path):
    return np.asarray(Image.open(path).convert("RGB"), np.float32) / 255.0


def detect_input(pic, out):
    img = load(pic)
    h, w = img.shape[:2]
    # Padded on the right and at the bottom to multiples of 32 with zeros (the mean colour).
    h32, w32 = max(32, -(-h // 32) * 32), max(32, -(-w // 32) * 32)
    mean, std = np.array([0.485, 0.456, 0.406]), np.array([0.229, 0.224, 0.225])
    t = np.zeros((h32, w32, 3), np.float32)
    t[:h, :w] = (img - mean) / std
    t = t.transpose(2, 0, 1)[None]
    np.ascontiguousarray(t).tofile(out)
    print("x".join(map(str, t.shape)))


def spans(mask, min_gap):
    """Runs of True in a 1-D mask, joining runs split by gaps below min_gap."""
    out, start, last = [], None, None
    for i, v in enumerate(mask):
        if v:
            if start is None:
                start = i
            elif i - last > min_gap:
                out.append((start, last + 1))
                start = i
            last = i
    if start is not None:
        out.append((start, last + 1))
    return out


def regions(pic, map_path, shape, outdir):
    dims = [int(v) for v in shape.split("x")]
    prob = np.fromfile(map_path, np.float32).reshape(dims)[0, 0]
    text = prob > 0.3
    img = load(pic)
    n = 0
    for y0, y1 in spans(text.any(1), 1):
        for x0, x1 in spans(text[y0:y1].any(0), 2 * (y1 - y0)):
            bh, bw = y1 - y0, x1 - x0
            d = int(bh * bw * 2.0 / (2 * (bh + bw)))  # the detector shrinks boxes; grow them back
            y0e, y1e = max(0, y0 - d), min(img.shape[0], y1 + d)
            x0e, x1e = max(0, x0 - d), min(img.shape[1], x1 + d)
            if x1e <= x0e or y1e <= y0e:  # found in the padding alone
                continue
            crop = Image.fromarray((img[y0e:y1e, x0e:x1e] * 255).astype(np.uint8))
            inked = min(8192, max(8, int(np.ceil(48 * crop.width / crop.height / 8)) * 8))
            crop = np.asarray(crop.resize((inked, 48), Image.BILINEAR), np.float32) / 255.0
            # a twentieth of the width in zeros on the right: small type loses letters without it
            t = np.zeros((1, 3, 48, min(8192, inked + 8 * -(-inked // 160))), np.float32)
            t[0, :, :, :inked] = ((crop - 0.5) / 0.5).astype(np.float32).transpose(2, 0, 1)
            np.ascontiguousarray(t).tofile(f"{outdir}/region-{n}.f32")
            print(f"{n} {x0e},{y0e},{x1e - x0e}x{y1e - y0e} {'x'.join(map(str, t.shape))}")
            n += 1


BATCH_LINES, BATCH_COLUMNS = 16, 8192  # one recognition run: lines, and lines x width


def batches(regions_txt, outdir):
    """Groups the regions by width, as many as the limits allow, each padded with zeros to its widest."""
    regions = []
    for row in open(regions_txt).read().splitlines():
        n, _, shape = row.split(" ")
        dims = [int(v) for v in shape.split("x")]
        regions.append((dims[3], int(n), np.fromfile(f"{outdir}/region-{n}.f32", np.float32).reshape(dims)))
    regions.sort(key=lambda r: (r[0], r[1]))
    k, b = 0, 0
    while k < len(regions):
        end = k + 1
        while end < len(regions) and end - k < BATCH_LINES and (end - k + 1) * regions[end][0] <= BATCH_COLUMNS:
            end += 1
        group, k = regions[k:end], end
        width = group[-1][0]
        t = np.zeros((len(group), 3, 48, width), np.float32)
        for i, (w, _, region) in enumerate(group):
            t[i, :, :, :w] = region[0]
        t.tofile(f"{outdir}/batch-{b}.f32")
        print(f"{b} {'x'.join(map(str, t.shape))} {','.join(str(r[1]) for r in group)}")
        b += 1


def decode(out, shape, keys):
    """Prints the text of each line of a recognition output, one line each."""
    dims = [int(v) for v in shape.split("x")]
    chars = [""] + open(keys, encoding="utf-8").read().splitlines() + [" "]
    for scores in np.fromfile(out, np.float32).reshape(dims):
        best, text, prev = scores.argmax(1), [], 0
        for k in best:
            if k != prev and k != 0:
                text.append(chars[k])
            prev = k
        print("".join(text))


def matte_input(pic, out):
    img = Image.open(pic).convert("RGBA").resize((1024, 1024), Image.BILINEAR)
    np.asarray(img, np.uint8).tofile(out)


def checkerboard(size, step=16):
    y, x = np.mgrid[0:size[1], 0:size[0]]
    tone = np.where((x // step + y // step) % 2 == 0, 204, 153).astype(np.uint8)
    return Image.fromarray(tone, "L").convert("RGBA")


def on_checkerboard(img, out):
    Image.alpha_composite(checkerboard(img.size), img).convert("RGB").save(out)


def checker(pic, out):
    """A PNG with transparency shown over a checkerboard."""
    on_checkerboard(Image.open(pic).convert("RGBA"), out)


def matte_output(pic, mask_path, mask_png, cut_png, checker_png):
    img = Image.open(pic).convert("RGBA")
    m = np.fromfile(mask_path, np.uint8).reshape(1024, 1024)
    print(f"mask bytes from glimsel-matte: {int(m.min())} to {int(m.max())}"
          " (0 background, 255 subject; used as alpha as they are)")
    mask = Image.fromarray(m, "L").resize(img.size, Image.BILINEAR)
    mask.save(mask_png)
    img.putalpha(mask)
    img.save(cut_png)
    on_checkerboard(img, checker_png)
    kept = np.asarray(mask) > 127
    print(f"cut-out: {100 * kept.mean():.1f}% of the picture kept as foreground")


def boxes(pic, words, out):
    """Draws each text box (lines "x,y,WxH<TAB>text") with its words over the picture."""
    img = Image.open(pic).convert("RGB")
    d = ImageDraw.Draw(img)
    font = ImageFont.truetype(FONT, 18)
    for row in open(words, encoding="utf-8").read().splitlines():
        box, text = row.split("\t", 1)
        xy, size = box.rsplit(",", 1)
        x, y = map(int, xy.split(","))
        w, h = map(int, size.split("x"))
        d.rectangle((x, y, x + w - 1, y + h - 1), outline=(230, 20, 120), width=3)
        label = text or "(nothing read)"
        tw = d.textlength(label, font=font)
        top = y - 24 if y >= 24 else y + h
        d.rectangle((x, top, x + tw + 8, top + 23), fill=(230, 20, 120))
        d.text((x + 4, top + 2), label, font=font, fill=(255, 255, 255))
    img.save(out)


if __name__ == "__main__":
    steps = {"picture": picture, "detect-input": detect_input, "regions": regions,
             "batches": batches, "decode": decode, "matte-input": matte_input, "matte-output": matte_output,
             "boxes": boxes, "checker": checker}
    steps[sys.argv[1]](*sys.argv[2:])
