#!/usr/bin/env bash
# libglimsel-archive: packs a small tree with an unpack pattern, then reads
# files back through the library, as a host would. The tree, the archive and
# its listing (listing.txt) stay in GLIMSEL_DEMO_OUT.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
lib="${GLIMSEL_BUILD:-$top/build}/archive/libglimsel-archive.so"
work=${GLIMSEL_DEMO_OUT:-$top/demo-output/10-archive}
rm -rf "$work/app" "$work/app.asar" "$work/app.asar.unpacked"
mkdir -p "$work/app/lib/native" "$work/app/assets"
printf 'console.log("hello")\n' >"$work/app/main.js"
printf '{"name":"demo"}\n' >"$work/app/package.json"
printf 'binary addon' >"$work/app/lib/native/addon.node"
head -c 100000 /dev/urandom >"$work/app/assets/picture.bin"
: >"$work/app/assets/empty.txt"

/usr/bin/python3 - "$lib" "$work" 2>&1 <<'PY'
import ctypes, json, os, sys

lib_path, work = sys.argv[1], sys.argv[2]
lib = ctypes.CDLL(lib_path)
lib.asar_pack.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int32]
lib.asar_open.restype = ctypes.c_void_p
lib.asar_open.argtypes = [ctypes.c_char_p]
lib.asar_read_file.restype = ctypes.c_void_p
lib.asar_read_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64)]
lib.asar_free_buffer.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
lib.asar_close.argtypes = [ctypes.c_void_p]

app, out = f"{work}/app", f"{work}/app.asar"
patterns = (ctypes.c_char_p * 1)(b"*.node")
print(f"asar_pack(app, app.asar, [\"*.node\"]) -> {lib.asar_pack(app.encode(), out.encode(), patterns, 1)}")
blob = open(out, "rb").read()
h = int.from_bytes(blob[:8], "little")
print(f"archive: {len(blob)} bytes, header of {h} bytes:")
print("  " + blob[8:8 + h].decode())


def listing(node, path=""):
    """One row per entry of the header: path and size (files) or a slash (folders)."""
    for name, entry in node.get("files", {}).items():
        sub = f"{path}/{name}" if path else name
        if "files" in entry:
            yield f"{sub}/"
            yield from listing(entry, sub)
        else:
            yield f"{sub}  ({entry['size']} bytes at offset {entry['offset']} of the data)"


rows = [f"app.asar: {len(blob)} bytes, a header of {h} bytes"]
rows += ["  " + r for r in listing(json.loads(blob[8:8 + h]))]
rows.append("app.asar.unpacked/ (files kept outside the archive, matching *.node):")
for root, _, files in os.walk(out + ".unpacked"):
    for f in files:
        print(f"side directory holds {os.path.relpath(os.path.join(root, f), work)}")
        rows.append(f"  {os.path.relpath(os.path.join(root, f), out + '.unpacked')}"
                    f"  ({os.path.getsize(os.path.join(root, f))} bytes)")
with open(f"{work}/listing.txt", "w") as f:
    f.write("\n".join(rows) + "\n")
print(f"listing of the archive: {work}/listing.txt")

handle = lib.asar_open(out.encode())
print(f"asar_open(app.asar) -> {'a handle' if handle else 'null'}")
sys.stdout.flush()
# The last two reads fail on purpose: an unpacked file lives only in the side
# directory, and nope.txt does not exist.
on_purpose = {
    "lib/native/addon.node": "expected: unpacked files are read from app.asar.unpacked, not through the archive",
    "nope.txt": "expected: there is no such file",
}
for path in ["main.js", "package.json", "assets/picture.bin", "assets/empty.txt", "lib/native/addon.node", "nope.txt"]:
    if path in on_purpose:
        print(f"reading {path} through the archive fails on purpose; the library's failure line follows")
        sys.stdout.flush()
    size = ctypes.c_uint64(0)
    buf = lib.asar_read_file(handle, path.encode(), ctypes.byref(size))
    if not buf:
        sys.stderr.flush()
        why = on_purpose.get(path, "NOT EXPECTED")
        print(f"asar_read_file({path}) -> null ({why})")
        sys.stdout.flush()
        continue
    data = ctypes.string_at(buf, size.value)
    lib.asar_free_buffer(buf, size.value)
    same = data == open(f"{app}/{path}", "rb").read()
    shown = data[:40].decode(errors="replace").strip() if path.endswith((".js", ".json")) else f"{size.value} bytes"
    print(f"asar_read_file({path}) -> {shown} ({'matches' if same else 'DIFFERS from'} the source)")
    sys.stdout.flush()
lib.asar_close(handle)
print("asar_close done")
side = open(f"{out}.unpacked/lib/native/addon.node", "rb").read()
print(f"the host reads the unpacked file from the side directory instead: {len(side)} bytes"
      f" ({'matches' if side == open(f'{app}/lib/native/addon.node', 'rb').read() else 'DIFFERS from'} the source)")
PY
