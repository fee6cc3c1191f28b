#!/usr/bin/env bash
# Reads the text of a picture with glimsel-text and cuts its background out with
# glimsel-matte, using the real models that setup.d/30-models.sh fetched. The
# host's share of the work (tensors in, PNG files and text out) is done by
# models_host.py beside this script. Runs headless.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${GLIMSEL_BUILD:?GLIMSEL_BUILD names the build directory}
models=${GLIMSEL_NPM_CACHE:-/var/cache/glimsel/npm}/models
out=${GLIMSEL_DEMO_OUT:-$build/demo-models}
host() { /usr/bin/python3 "$here/models_host.py" "$@"; }
tab=$'\t'
mkdir -p "$out"
rm -f "$out"/region-*

# ask FD_IN FD_OUT LINE: one request, its reply printed and checked.
ask() {
	printf '%s\n' "$3" >&"$1"
	local answer
	if ! read -r -t 120 answer <&"$2"; then
		echo "no answer within two minutes" >&2
		return 1
	fi
	echo "$answer"
	[[ $answer == ok* ]]
}

echo "-- a test picture"
host picture "$out/picture.png"

echo "-- text: starting glimsel-text with the detection and recognition models"
coproc TEXT { "$build/models/glimsel-text" "$models/text-detect.onnx" "$models/text-recognize.onnx" 2; }
read -r -t 60 line <&"${TEXT[0]}" && echo "glimsel-text: $line"
shape=$(host detect-input "$out/picture.png" "$out/detect.f32")
echo "detect on $shape:"
reply=$(ask "${TEXT[1]}" "${TEXT[0]}" "detect$tab$out/detect.f32$tab$shape$tab$out/detect.out")
echo "  glimsel-text: $reply"
host regions "$out/picture.png" "$out/detect.out" "${reply#ok }" "$out" >"$out/regions.txt"
echo "$(wc -l <"$out/regions.txt") text regions found; reading each:"
while read -r n box rshape; do
	reply=$(ask "${TEXT[1]}" "${TEXT[0]}" "recognize$tab$out/region-$n.f32$tab$rshape$tab$out/region-$n.out")
	printf '  region %s at %s: glimsel-text: %s, text "%s"\n' "$n" "$box" "$reply" \
		"$(host decode "$out/region-$n.out" "${reply#ok }" "$models/text-keys.txt")"
done <"$out/regions.txt"
exec {TEXT[1]}>&-
wait "$TEXT_PID" && echo "glimsel-text ended with status 0"

echo "-- background: starting glimsel-matte with the background model"
coproc MATTE { "$build/models/glimsel-matte" "$models/background.onnx" 2; }
read -r -t 60 line <&"${MATTE[0]}" && echo "glimsel-matte: $line"
host matte-input "$out/picture.png" "$out/picture.rgba"
reply=$(ask "${MATTE[1]}" "${MATTE[0]}" "$out/picture.rgba$tab$out/mask.bin")
echo "glimsel-matte: $reply"
host matte-output "$out/picture.png" "$out/mask.bin" "$out/mask.png" "$out/cutout.png"
exec {MATTE[1]}>&-
wait "$MATTE_PID" && echo "glimsel-matte ended with status 0"
echo "pictures in $out: picture.png, mask.png, cutout.png"
