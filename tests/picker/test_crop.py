"""glimsel-picker crop on Xvfb (one monitor, 800x600 at 0,0): result and error
lines, exit statuses, the mapping onto the picture and the saved cut-outs."""
import os
import resource
import signal
import stat

import gi
import numpy as np
import pytest

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

from conftest import error_line, image_line, pattern, read_picture, run, save_picture  # noqa: E402

AREA_ERROR = error_line("area", "That area is no longer on screen.")
NO_OUTPUT = error_line("native", "No output file was given.")


def load_message(path):
    """gdk-pixbuf's own message for loading path."""
    try:
        GdkPixbuf.Pixbuf.new_from_file(path)
    except GLib.Error as e:
        return e.message
    raise AssertionError(f"{path} loads")


def save_message(path):
    """gdk-pixbuf's own message for saving a PNG at path."""
    pb = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 2, 2)
    try:
        pb.savev(path, "png", [], [])
    except GLib.Error as e:
        return e.message
    raise AssertionError(f"{path} can be written")


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """Pictures of the 800x600 desktop at several scales, by (width, height)."""
    d = tmp_path_factory.mktemp("pictures")
    out = {}
    for w, h in [(800, 600), (1600, 1200), (1200, 900), (1600, 600)]:
        pixels = pattern(w, h)
        out[(w, h)] = (save_picture(str(d / f"p{w}x{h}.png"), pixels), pixels)
    (d / "notes.txt").write_text("not a picture\n")
    out["text"] = str(d / "notes.txt")
    whole = open(out[(800, 600)][0], "rb").read()
    (d / "short.png").write_bytes(whole[:len(whole) // 2])
    out["short"] = str(d / "short.png")
    return out


def crop(picker, env, image, output, *xywh, extra=()):
    argv = [picker, "crop", "--image", image, "--output", output]
    for name, value in zip(("--x", "--y", "--w", "--h"), xywh):
        argv += [name, str(value)]
    return run(argv + list(extra), env)


def assert_saved(path, pixels, box):
    """The file at path is a PNG of exactly the picture box (x, y, w, h) of pixels."""
    x, y, w, h = box
    got, size, mode = read_picture(path)
    assert size == (w, h)
    assert mode == "RGB"
    assert np.array_equal(got, pixels[y:y + h, x:x + w])


# (case, picture size, area x, y, w, h, picture box or None for the area error)
MAPPING = [
    ("same scale", (800, 600), (10, 20, 100, 50), (10, 20, 100, 50)),
    ("twice the desktop", (1600, 1200), (10, 20, 100, 50), (20, 40, 200, 100)),
    ("scales differ per axis", (1600, 600), (10, 20, 100, 50), (20, 20, 200, 50)),
    ("whole desktop", (800, 600), (0, 0, 800, 600), (0, 0, 800, 600)),
    ("partly left and above", (800, 600), (-50, -30, 100, 60), (0, 0, 50, 30)),
    ("partly right and below", (800, 600), (750, 570, 100, 60), (750, 570, 50, 30)),
    ("exactly 2 by 2 at the corner", (800, 600), (798, 598, 2, 2), (798, 598, 2, 2)),
    ("1 wide", (800, 600), (10, 10, 1, 50), None),
    ("1 high", (800, 600), (10, 10, 50, 1), None),
    ("1 left on the right edge", (800, 600), (799, 10, 50, 50), None),
    ("wholly right", (800, 600), (800, 10, 50, 50), None),
    ("wholly left", (800, 600), (-60, 10, 50, 50), None),
    ("wholly below", (800, 600), (10, 600, 50, 50), None),
    ("negative size", (800, 600), (100, 100, -50, 50), None),
    ("zero size", (800, 600), (100, 100, 0, 0), None),
    # 1.5: the edges 1.5 and 4.5 round away from zero, each edge on its own
    ("halves round up", (1200, 900), (1, 1, 2, 2), (2, 2, 3, 3)),
    ("edges rounded apart", (1200, 900), (1, 1, 3, 3), (2, 2, 4, 4)),
    ("one desktop unit at 1.5", (1200, 900), (1, 1, 1, 1), None),
    ("2 units at 1.5", (1200, 900), (2, 2, 2, 2), (3, 3, 3, 3)),
    # the area's sums are taken in 64 bits
    ("right edge beyond 32 bits", (800, 600), (100, 10, 2147483647, 50), (100, 10, 700, 50)),
    ("bottom edge beyond 32 bits", (800, 600), (10, 100, 50, 2147483647), (10, 100, 50, 500)),
    ("largest x and width", (800, 600), (2147483647, 0, 2147483647, 50), None),
    ("least x, width -1", (800, 600), (-2147483648, 0, -1, 50), None),
    ("least y, height -1", (800, 600), (0, -2147483648, 50, -1), None),
]


@pytest.mark.parametrize("size,xywh,box", [c[1:] for c in MAPPING], ids=[c[0] for c in MAPPING])
def test_mapping(picker, xvfb, pictures, tmp_path, size, xywh, box):
    image, pixels = pictures[size]
    out = str(tmp_path / "cut.png")
    status, lines, err = crop(picker, xvfb.env, image, out, *xywh)
    assert "runtime error" not in err  # the sanitizers' report of undefined behaviour
    if box is None:
        assert (status, lines) == (2, [AREA_ERROR])
        assert os.listdir(tmp_path) == []
    else:
        assert (status, lines) == (0, [image_line(out, box[2], box[3])])
        assert_saved(out, pixels, box)
        assert os.listdir(tmp_path) == ["cut.png"]  # nothing else left behind


# (case, option arguments after the picture and output, picture box)
OPTIONS = [
    ("defaults give an empty area", [], None),
    ("first match wins", ["--x", "10", "--x", "20", "--y", "0", "--w", "5", "--h", "5"], (10, 0, 5, 5)),
    # scanned one position at a time: "--y" is the value of --x and also an option word
    ("an option word as a value", ["--x", "--y", "7", "--w", "9", "--h", "9"], (0, 7, 9, 9)),
    ("leading blanks and plus", ["--x", "  +12", "--y", "\t3", "--w", "4", "--h", "4"], (12, 3, 4, 4)),
    ("digits up to the first other character", ["--x", "12abc", "--y", "3.9", "--w", "4px", "--h", "4"], (12, 3, 4, 4)),
    ("no number is 0", ["--x", "abc", "--y", "", "--w", "4", "--h", "4"], (0, 0, 4, 4)),
    ("base 10 only", ["--x", "0x10", "--y", "010", "--w", "4", "--h", "4"], (0, 10, 4, 4)),
    ("negative sign", ["--x", "-2", "--y", "0", "--w", "6", "--h", "4"], (0, 0, 4, 4)),
    ("a 64-bit value keeps its low 32 bits", ["--x", "4294967306", "--w", "4", "--h", "4"], (10, 0, 4, 4)),
    ("an option word last is ignored", ["--w", "4", "--h", "4", "--x"], (0, 0, 4, 4)),
    ("unknown options are skipped", ["--z", "9", "--w", "4", "--h", "4", "--scale", "2"], (0, 0, 4, 4)),
]


@pytest.mark.parametrize("args,box", [c[1:] for c in OPTIONS], ids=[c[0] for c in OPTIONS])
def test_options(picker, xvfb, pictures, tmp_path, args, box):
    image, pixels = pictures[(800, 600)]
    out = str(tmp_path / "cut.png")
    status, lines, _ = run([picker, "crop", "--image", image, "--output", out] + args, xvfb.env)
    if box is None:
        assert (status, lines) == (2, [AREA_ERROR])
    else:
        assert (status, lines) == (0, [image_line(out, box[2], box[3])])
        assert_saved(out, pixels, box)


def test_options_come_in_any_order(picker, xvfb, pictures, tmp_path):
    image, pixels = pictures[(800, 600)]
    out = str(tmp_path / "cut.png")
    status, lines, _ = run([picker, "crop", "--h", "30", "--output", out, "--w", "40", "--y", "5",
                            "--image", image, "--x", "6"], xvfb.env)
    assert (status, lines) == (0, [image_line(out, 40, 30)])
    assert_saved(out, pixels, (6, 5, 40, 30))


def test_rgba_picture_is_cut_with_its_alpha(picker, xvfb, tmp_path):
    pixels = np.dstack([pattern(800, 600), (np.arange(800 * 600) % 251).reshape(600, 800).astype(np.uint8)])
    from PIL import Image
    image = str(tmp_path / "rgba.png")
    Image.fromarray(pixels, "RGBA").save(image)
    out = str(tmp_path / "cut.png")
    status, lines, _ = crop(picker, xvfb.env, image, out, 30, 40, 20, 10)
    assert (status, lines) == (0, [image_line(out, 20, 10)])
    with Image.open(out) as im:
        assert im.mode == "RGBA"
        assert np.array_equal(np.asarray(im), pixels[40:50, 30:50])


@pytest.mark.parametrize("name", [
    'quote"d.png', "back\\slash.png", "tab\there.png", "new\nline.png", "ctrl\x01\x1f.png",
    "ünïcödé ✂.png", "plain.png",
])
def test_path_is_escaped_in_the_line(picker, xvfb, pictures, tmp_path, name):
    image, pixels = pictures[(800, 600)]
    out = str(tmp_path / name)
    status, lines, _ = crop(picker, xvfb.env, image, out, 1, 2, 3, 4)
    assert (status, lines) == (0, [image_line(out, 3, 4)])
    assert_saved(out, pixels, (1, 2, 3, 4))


def test_longest_file_name(picker, xvfb, pictures, tmp_path):
    """No room beside a 255-byte name for a longer temporary one: still saved."""
    image, pixels = pictures[(800, 600)]
    out = str(tmp_path / ("n" * 251 + ".png"))
    status, lines, _ = crop(picker, xvfb.env, image, out, 1, 2, 3, 4)
    assert (status, lines) == (0, [image_line(out, 3, 4)])
    assert_saved(out, pixels, (1, 2, 3, 4))
    assert os.listdir(tmp_path) == [os.path.basename(out)]


def test_escaping_written_out(picker, xvfb, pictures, tmp_path):
    """The escaping itself, spelled out (not through the helper above)."""
    image, _ = pictures[(800, 600)]
    d = tmp_path / 'a"b\\c\td\x7f'
    d.mkdir()
    out = str(d / "é.png")
    status, lines, _ = crop(picker, xvfb.env, image, out, 0, 0, 2, 2)
    assert status == 0
    assert lines == ['{"state":"done","intent":"image","path":"' + str(tmp_path)
                     + '/a\\"b\\\\c\\u0009d\x7f/é.png","width":2,"height":2}']


# (case, arguments, stdout lines, exit status); "{image}" and "{out}" are filled in
ERRORS = [
    ("no output", ["--image", "{image}", "--w", "9", "--h", "9"], [NO_OUTPUT], 2),
    ("no output, missing picture not read", ["--image", "/nonexistent/p.png"], [NO_OUTPUT], 2),
    ("output as the last word", ["--image", "{image}", "--output"], [NO_OUTPUT], 2),
    ("missing picture", ["--image", "/nonexistent/p.png", "--output", "{out}"],
     [error_line("native", load_message("/nonexistent/p.png"))], 2),
    ("no image option", ["--output", "{out}"], [error_line("native", load_message(""))], 2),
    ("empty image option", ["--image", "", "--output", "{out}"], [error_line("native", load_message(""))], 2),
    ("not a picture", ["--image", "{text}", "--output", "{out}"], "{text}", 2),
    ("picture cut short", ["--image", "{short}", "--output", "{out}"], "{short}", 2),
]


@pytest.mark.parametrize("args,lines,status", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors(picker, xvfb, pictures, tmp_path, args, lines, status):
    image, _ = pictures[(800, 600)]
    out = str(tmp_path / "cut.png")
    args = [a.replace("{image}", image).replace("{out}", out).replace("{text}", pictures["text"])
            .replace("{short}", pictures["short"]) for a in args]
    if isinstance(lines, str):  # the loader's own message about that file
        lines = [error_line("native", load_message(pictures[lines.strip("{}")]))]
    assert run([picker, "crop"] + args, xvfb.env)[:2] == (status, lines)
    assert os.listdir(tmp_path) == []


def test_folder_missing(picker, xvfb, pictures, tmp_path):
    image, _ = pictures[(800, 600)]
    out = str(tmp_path / "gone" / "cut.png")
    status, lines, _ = crop(picker, xvfb.env, image, out, 0, 0, 10, 10)
    assert (status, lines) == (2, [error_line("write", save_message(out))])
    assert os.listdir(tmp_path) == []


def test_output_is_a_folder(picker, xvfb, pictures, tmp_path):
    """The save cannot replace a folder: a "write" error, the folder kept, no stray file."""
    image, _ = pictures[(800, 600)]
    out = tmp_path / "cut.png"
    out.mkdir()
    (out / "inside").write_bytes(b"kept")
    status, lines, _ = crop(picker, xvfb.env, image, str(out), 0, 0, 10, 10)
    assert status == 2
    assert len(lines) == 1 and lines[0].startswith('{"state":"error","code":"write","error":"')
    assert sorted(os.listdir(tmp_path)) == ["cut.png"]
    assert os.listdir(out) == ["inside"]


@pytest.mark.parametrize("held", [False, True], ids=["nobody reads it", "its reader never reads"])
def test_output_that_is_a_fifo(picker, xvfb, pictures, tmp_path, held):
    """A save into a FIFO would wait for a reader, or for it to read: refused at once."""
    image, _ = pictures[(1600, 1200)]
    out = tmp_path / "cut.png"
    os.mkfifo(out)
    reader = os.open(out, os.O_RDONLY | os.O_NONBLOCK) if held else None
    try:
        status, lines, _ = crop(picker, xvfb.env, image, str(out), 0, 0, 800, 600)
        if held:
            assert os.read(reader, 65536) == b""  # nothing was written into it
    finally:
        if reader is not None:
            os.close(reader)
    assert (status, lines) == (2, [error_line("write", "The screenshot could not be saved.")])
    assert os.listdir(tmp_path) == ["cut.png"]


def test_replaces_an_earlier_file(picker, xvfb, pictures, tmp_path):
    image, pixels = pictures[(800, 600)]
    out = tmp_path / "cut.png"
    out.write_bytes(b"x" * 100000)
    status, lines, _ = crop(picker, xvfb.env, image, str(out), 5, 6, 7, 8)
    assert (status, lines) == (0, [image_line(str(out), 7, 8)])
    assert_saved(str(out), pixels, (5, 6, 7, 8))
    assert os.listdir(tmp_path) == ["cut.png"]


def limit_file_size(limit):
    """For a child: writes beyond limit bytes fail (EFBIG) instead of killing it."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_a_save_failing_half_way_keeps_the_earlier_file(picker, xvfb, pictures, tmp_path):
    import subprocess
    image, _ = pictures[(1600, 1200)]
    out = tmp_path / "cut.png"
    earlier = b"earlier picture " * 4096
    out.write_bytes(earlier)
    r = subprocess.run([picker, "crop", "--image", image, "--output", str(out), "--w", "800", "--h", "600"],
                       env=xvfb.env, capture_output=True, text=True, timeout=60,
                       preexec_fn=limit_file_size(8192))
    lines = r.stdout.splitlines()
    assert r.returncode == 2
    assert len(lines) == 1 and lines[0].startswith('{"state":"error","code":"write","error":"'), lines
    assert out.read_bytes() == earlier
    assert os.listdir(tmp_path) == ["cut.png"]  # the cut-short part is gone


def test_folder_without_new_files_is_written_in_place(picker, xvfb, pictures):
    """Where no new file can be made beside it, the existing file is overwritten."""
    import shutil
    import tempfile
    _, pixels = pictures[(800, 600)]
    base = tempfile.mkdtemp(prefix="glimsel-picker-test.")
    try:
        os.chmod(base, 0o755)  # the picker runs as nobody here: root would pass any check
        image = save_picture(os.path.join(base, "p.png"), pixels)
        folder = os.path.join(base, "locked")
        os.mkdir(folder, 0o755)
        out = os.path.join(folder, "cut.png")
        with open(out, "wb") as f:
            f.write(b"old")
        os.chmod(out, 0o666)
        os.chmod(folder, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        in_place(picker, xvfb, image, folder, out, pixels)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def in_place(picker, xvfb, image, folder, out, pixels):
    import subprocess
    import users
    argv, env = users.as_user(65534, 65534, [picker, "crop", "--image", image, "--output", str(out),
                                             "--x", "3", "--y", "4", "--w", "5", "--h", "6"], xvfb.env)
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout.splitlines()) == (0, [image_line(out, 5, 6)]), r.stderr
    assert_saved(out, pixels, (3, 4, 5, 6))
    assert os.listdir(folder) == ["cut.png"]


def test_needs_a_display(picker, pictures, tmp_path):
    import desktop
    image, _ = pictures[(800, 600)]
    out = str(tmp_path / "cut.png")
    status, lines, _ = run([picker, "crop", "--image", image, "--output", out, "--w", "9", "--h", "9"],
                           desktop.clean_env())
    assert (status, lines) == (2, [error_line("unsupported", "No desktop to show the picker on.")])
    assert os.listdir(tmp_path) == []


# (case, an earlier file at the output, inodes used up too, the message)
FULL_DISK = [
    ("earlier file", True, False, "Error writing to image file: No space left on device"),
    ("no earlier file", False, False, "Error writing to image file: No space left on device"),
    # no new file beside it: writing in place would cut the earlier file short
    ("no inode for a new file", True, True, "Failed to open \u201c{}\u201d for writing: No space left on device"),
]


@pytest.mark.parametrize("earlier,inodes,message", [c[1:] for c in FULL_DISK], ids=[c[0] for c in FULL_DISK])
def test_full_disk(picker, xvfb, pictures, earlier, inodes, message):
    """The disk fills up while the PNG is written: one "write" line, the
    earlier file untouched, nothing else left."""
    from fullfs import fill, listing, small_tmpfs, use_up_inodes
    image, _ = pictures[(1600, 1200)]
    with small_tmpfs(512, inodes=16) as disk:
        out = os.path.join(disk, "cut.png")
        before = b"earlier picture " * 512
        if earlier:
            with open(out, "wb") as f:
                f.write(before)
        fill(disk, 8192)
        if inodes:
            use_up_inodes(disk)
        status, lines, _ = crop(picker, xvfb.env, image, out, 0, 0, 800, 600)
        assert listing(disk) == (["cut.png"] if earlier else [])
        if earlier:
            assert open(out, "rb").read() == before
        assert (status, lines) == (2, [error_line("write", message.format(out))])
