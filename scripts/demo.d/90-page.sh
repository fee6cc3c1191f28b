#!/usr/bin/env bash
# The page of pictures: page.py writes page.html from what the steps left in
# the demo's output folder, headless Chromium loads it and saves page.png.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
root=${GLIMSEL_DEMO_ROOT:-$top/demo-output}
page=$(/usr/bin/python3 "$here/page.py" "$root")
shot=$root/page.png
scratch=${TMPDIR:-/tmp}/chromium
rm -rf "$scratch" "$shot"
mkdir -p "$scratch"
# A tall window takes the whole page; the empty bottom is trimmed afterwards.
# Chromium runs as root here, which its sandbox refuses.
if ! timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage \
	--hide-scrollbars --no-first-run --user-data-dir="$scratch" --window-size=1400,6000 \
	--screenshot="$shot" "file://$page" >"$scratch/chromium.log" 2>&1 || [ ! -s "$shot" ]; then
	echo "headless Chromium saved no screenshot of the page; its output:" >&2
	tail -5 "$scratch/chromium.log" >&2
	exit 1
fi
/usr/bin/python3 - "$shot" <<'PY'
import sys
import numpy as np
from PIL import Image
img = Image.open(sys.argv[1]).convert("RGB")
a = np.asarray(img)
rows = np.flatnonzero((a != a[-1, 0]).any(axis=(1, 2)))
bottom = int(rows[-1]) + 25 if rows.size else a.shape[0]
img.crop((0, 0, img.width, min(bottom, img.height))).save(sys.argv[1])
print(f"page: {img.width}x{min(bottom, img.height)} pixels")
PY
echo "page of pictures: $page"
echo "its screenshot:   $shot"
