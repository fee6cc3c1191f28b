#!/usr/bin/env bash
# fuzz.sh [SECONDS]: configures the clang AddressSanitizer/UBSan tree
# (build-sanitize/, reused when present), builds its fuzz targets and fuzzes
# each for SECONDS (default 600), one after the other, at the lowest priority.
# The grown corpora stay in build-sanitize/fuzz/NAME/, findings in
# build-sanitize/fuzz/findings/. Closes with one line per target (executions,
# exec/s, coverage, findings); exits 1 when a target failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-600}
dir=build-sanitize

clang=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	-DGLIMSEL_BENCH=OFF -DGLIMSEL_SANITIZE=ON)
if ! cmake -S . -B "$dir" "${clang[@]}" >/dev/null; then
	echo "fuzz.sh: the sanitizer build could not be configured" >&2
	exit 1
fi
list=$dir/fuzz-targets.txt
names=$(cut -f 1 "$list" 2>/dev/null | grep . || true)
if [ -z "$names" ]; then
	echo "fuzz.sh: no fuzz target in $list" >&2
	exit 1
fi
# shellcheck disable=SC2086 # one word per target
if ! cmake --build "$dir" -j "$(nproc)" --target $names; then
	echo "fuzz.sh: the fuzz targets failed to build" >&2
	exit 1
fi

summary=()
failed=0
while IFS=$'\t' read -r name exe corpus dict; do
	[ -n "$name" ] || continue
	echo "==== $name: $seconds s"
	log=$dir/fuzz/$name.log
	mkdir -p "$dir/fuzz"
	GLIMSEL_FUZZ_SECONDS=$seconds GLIMSEL_FUZZ_WORK=$dir/fuzz/$name \
		GLIMSEL_FUZZ_ARTIFACTS=$dir/fuzz/findings \
		nice -n 19 sh tests/harness/fuzz_run.sh "$name" "$exe" "$corpus" "$seconds" $dict \
		>"$log" 2>&1
	rc=$?
	line=$(grep "^fuzz $name:" "$log" | tail -n 1)
	tail -n 1 "$log"
	if [ $rc -ne 0 ]; then
		failed=1
		line="${line:-fuzz $name:} FAILED (status $rc, see $log)"
	fi
	summary+=("$line")
done <"$list"

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
exit $failed
