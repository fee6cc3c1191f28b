#!/usr/bin/env bash
# Reads the text of a picture with glimsel-text and cuts its background out with
# glimsel-matte, using the real models that setup.d/30-models.sh fetched. The
# host's share of the work (tensors in, PNG files and text out) is done by
# models_host.py beside this script. Runs headless. Writes into GLIMSEL_DEMO_OUT:
# picture.png, boxes.png (the boxes and words read), words.txt, mask.png,
# cutout.png and cutout-checker.png, and the tensors passed in between.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${GLIMSEL_BUILD:?GLIMSEL_BUILD names the build directory}
models=${GLIMSEL_NPM_CACHE:-/var/cache/glimsel/npm}/models
top=$(cd "$here/../.." && pwd)
out=${GLIMSEL_DEMO_OUT:-$top/demo-output/30-models}
host() { /usr/bin/python3 "$here/models_host.py" "$@"; }
tab=$'\t'
mkdir -p "$out"
rm -f "$out"/region-* "$out"/batch-* "$out/words.txt"

# started NAME FD: the first line of a runner must be "ready".
started() {
	local first=""
	read -r -t 120 first <&"$2" || true
	if [ "$first" != ready ]; then
		echo "$1 did not start: ${first:-no answer within two minutes}" >&2
		exit 1
	fi
	echo "$1: ready"
}

# ask FD_IN FD_OUT LINE: one request; prints the reply, fails unless "ok".
ask() {
	printf '%s\n' "$3" >&"$1"
	local answer=""
	read -r -t 120 answer <&"$2" || true
	if [[ $answer != ok* ]]; then
		echo "request failed: ${answer:-no answer within two minutes}" >&2
		return 1
	fi
	echo "$answer"
}

echo "-- a test picture"
host picture "$out/picture.png"

echo "-- text: starting glimsel-text with the detection and recognition models"
coproc TEXT { "$build/models/glimsel-text" "$models/text-detect.onnx" "$models/text-recognize.onnx" 2; }
started glimsel-text "${TEXT[0]}"
shape=$(host detect-input "$out/picture.png" "$out/detect.f32")
echo "detect on $shape:"
reply=$(ask "${TEXT[1]}" "${TEXT[0]}" "detect$tab$out/detect.f32$tab$shape$tab$out/detect.out")
echo "  glimsel-text: $reply"
host regions "$out/picture.png" "$out/detect.out" "${reply#ok }" "$out" >"$out/regions.txt"
host batches "$out/regions.txt" "$out" >"$out/batches.txt"
echo "$(wc -l <"$out/regions.txt") text regions found; reading them, lines of like width together:"
declare -A read_as
while read -r k bshape members; do
	reply=$(ask "${TEXT[1]}" "${TEXT[0]}" "recognize$tab$out/batch-$k.f32$tab$bshape$tab$out/batch-$k.out")
	echo "  regions $members on $bshape: glimsel-text: $reply"
	mapfile -t texts < <(host decode "$out/batch-$k.out" "${reply#ok }" "$models/text-keys.txt")
	IFS=, read -ra ns <<<"$members"
	for i in "${!ns[@]}"; do read_as[${ns[$i]}]=${texts[$i]-}; done
done <"$out/batches.txt"
while read -r n box rshape; do
	printf '  region %s at %s: text "%s"\n' "$n" "$box" "${read_as[$n]-}"
	printf '%s\t%s\n' "$box" "${read_as[$n]-}" >>"$out/words.txt"
done <"$out/regions.txt"
host boxes "$out/picture.png" "$out/words.txt" "$out/boxes.png"
exec {TEXT[1]}>&-
wait "$TEXT_PID" && echo "glimsel-text ended with status 0"

echo "-- background: starting glimsel-matte with background-scores.onnx"
echo "   (the fetched model without its last logistic step: glimsel-matte applies that step itself)"
coproc MATTE { "$build/models/glimsel-matte" "$models/background-scores.onnx" 2; }
started glimsel-matte "${MATTE[0]}"
host matte-input "$out/picture.png" "$out/picture.rgba"
reply=$(ask "${MATTE[1]}" "${MATTE[0]}" "$out/picture.rgba$tab$out/mask.bin")
echo "glimsel-matte: $reply"
host matte-output "$out/picture.png" "$out/mask.bin" "$out/mask.png" "$out/cutout.png" "$out/cutout-checker.png"
exec {MATTE[1]}>&-
wait "$MATTE_PID" && echo "glimsel-matte ended with status 0"
echo "pictures in $out: picture.png, boxes.png, mask.png, cutout.png, cutout-checker.png"
