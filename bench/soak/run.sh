#!/usr/bin/env bash
# run.sh [archive] [text] [matte]: soaks of the archive library and the model
# runners (all three when none is named), each under nice, one after another.
#   archive: ARCHIVE_CYCLES (1000) pack-and-read cycles of a changing tree in
#            one process (archive-soak), RssAnon and descriptors sampled.
#   text:    TEXT_COUNT (20000) requests to one glimsel-text, detection
#            (1x3x320x320) and recognition (1x3x48x320) in turn.
#   matte:   MATTE_COUNT (500) requests to one glimsel-matte (1024x1024).
# Warm-up: the first 5% of the requests (at least 10; ARCHIVE_WARM, TEXT_WARM,
# MATTE_WARM). Logs and the summary table go to $GLIMSEL_SOAK_WORK/results
# (default /var/tmp/glimsel-soak). GLIMSEL_BUILD (default build/) is the
# build directory; the drivers are built there when missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${GLIMSEL_BUILD:-$top/build}")
work=${GLIMSEL_SOAK_WORK:-/var/tmp/glimsel-soak}
models=${GLIMSEL_NPM_CACHE:-/var/cache/glimsel/npm}/models
python=/usr/bin/python3
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(archive text matte)

mkdir -p "$work/results"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" >/dev/null
targets=()
for p in "${parts[@]}"; do
	case $p in
	archive) targets+=(archive-soak) ;;
	text) targets+=(glimsel-text) ;;
	matte) targets+=(glimsel-matte) ;;
	*) echo "run.sh: unknown soak '$p'" >&2; exit 2 ;;
	esac
done
nice -n 19 cmake --build "$build" -j 2 --target "${targets[@]}" >/dev/null

warm_of() { local n=$1; local w=$((n / 20)); [ "$w" -ge 10 ] || w=10; echo "$w"; }

soak_archive() {
	local cycles=${ARCHIVE_CYCLES:-1000} warm=${ARCHIVE_WARM:-$(warm_of "${ARCHIVE_CYCLES:-1000}")}
	local dir=$work/archive
	rm -rf "$dir" && mkdir -p "$dir"
	nice -n 19 "$build/bench/soak/archive-soak" "$dir" "$cycles" "$warm" | tee "$work/results/archive.log"
	rm -rf "$dir"
}

soak_text() {
	local count=${TEXT_COUNT:-20000} warm=${TEXT_WARM:-$(warm_of "${TEXT_COUNT:-20000}")}
	"$python" -c "
import numpy as np, sys
rng = np.random.default_rng(15)
rng.uniform(-1, 1, (1, 3, 320, 320)).astype(np.float32).tofile(sys.argv[1] + '/det.f32')
rng.uniform(-1, 1, (1, 3, 48, 320)).astype(np.float32).tofile(sys.argv[1] + '/rec.f32')
" "$work"
	nice -n 19 "$python" "$top/bench/soak/models.py" "$count" "$warm" 500 \
		"detect\\t$work/det.f32\\t1x3x320x320\\t$work/det.out" \
		"recognize\\t$work/rec.f32\\t1x3x48x320\\t$work/rec.out" -- \
		"$build/models/glimsel-text" "$models/text-detect.onnx" "$models/text-recognize.onnx" 2 |
		tee "$work/results/text.log"
}

soak_matte() {
	local count=${MATTE_COUNT:-500} warm=${MATTE_WARM:-$(warm_of "${MATTE_COUNT:-500}")}
	"$python" -c "
import numpy as np, sys
y, x = np.mgrid[0:1024, 0:1024]
pic = np.zeros((1024, 1024, 4), np.uint8)
pic[..., 0] = x * 255 // 1023
pic[..., 1] = y * 255 // 1023
pic[..., 2] = np.where((x - 512) ** 2 + (y - 512) ** 2 < 300 ** 2, 220, 40)
pic.tofile(sys.argv[1] + '/picture.rgba')
" "$work"
	nice -n 19 "$python" "$top/bench/soak/models.py" "$count" "$warm" 25 \
		"$work/picture.rgba\\t$work/mask.out" -- \
		"$build/models/glimsel-matte" "$models/background-scores.onnx" 2 | tee "$work/results/matte.log"
}

for p in "${parts[@]}"; do
	"soak_$p"
done

# One table of what ran: start, after warm-up, end, growth (RssAnon, KiB).
{
	echo "| Soak | Count | RssAnon start | after warm-up | end | growth | descriptors (start/warm/end) |"
	echo "|---|---|---|---|---|---|---|"
	if [ -f "$work/results/archive.log" ]; then
		awk -v warm="${ARCHIVE_WARM:-$(warm_of "${ARCHIVE_CYCLES:-1000}")}" '
			/^cycle/ { split($3, r, "="); split($4, f, "="); n = $2
				if (!s) { s = r[2]; sf = f[2] } if (n == warm) { w = r[2]; wf = f[2] } e = r[2]; ef = f[2]; last = n }
			END { printf "| archive pack+read | %d | %d KiB | %d KiB | %d KiB | %+d KiB | %d/%d/%d |\n", last, s, w, e, e - w, sf, wf, ef }
		' "$work/results/archive.log"
	fi
	for p in text matte; do
		[ -f "$work/results/$p.log" ] || continue
		grep '^summary' "$work/results/$p.log" | sed -E \
			's/summary start=([0-9]+) warm=([0-9]+) end=([0-9]+) growth_kib=(-?[0-9]+) fds=([0-9/]+) .*/\1 \2 \3 \4 \5/' |
			while read -r s w e g f; do
				n=$(grep '^sample' "$work/results/$p.log" | tail -1 | awk '{print $2}')
				printf '| %s | %s | %s KiB | %s KiB | %s KiB | %+d KiB | %s |\n' "glimsel-$p" "$n" "$s" "$w" "$e" "$g" "$f"
			done
	done
} | tee "$work/results/table.txt"
