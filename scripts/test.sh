#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: first the release build,
# then the tests labelled "sanitize" in an AddressSanitizer/UBSan build, then
# those labelled "tsan" in a ThreadSanitizer build (skipped while no test
# carries that label). --quick skips both sanitizer builds.
# Each build starts with a heading; one summary closes the run. The exit
# status is 1 when the set-up, any build or any test failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

summary=()
failed=0

took() { # SECONDS
	printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

# The counts from ctest's closing line, "N% tests passed, F tests failed out of T".
counts() { # LOG
	sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$1" | tail -n 1
}

# build_and_test TITLE DIR LABEL [cmake options...]: LABEL empty for every test.
build_and_test() {
	local title=$1 dir=$2 label=$3
	shift 3
	local start=$SECONDS
	echo
	echo "==== $title: build in $dir/${label:+, tests labelled \"$label\"}"
	if ! bash scripts/build.sh "$dir" "$@"; then
		summary+=("$title: FAILED to build ($(took $((SECONDS - start))))")
		failed=1
		return
	fi
	local log=$dir/ctest.log
	ctest --test-dir "$dir" --output-on-failure -j 2 ${label:+-L "$label"} 2>&1 | tee "$log"
	local rc=${PIPESTATUS[0]} c
	c=$(counts "$log")
	local bad=${c% *} total=${c#* }
	if [ -z "$c" ]; then
		summary+=("$title: FAILED, ctest gave no result (status $rc, $(took $((SECONDS - start))))")
		failed=1
	elif [ "$rc" -ne 0 ] || [ "$bad" -ne 0 ]; then
		summary+=("$title: FAILED, $bad of $total tests failed ($(took $((SECONDS - start))))")
		failed=1
	else
		summary+=("$title: passed, $total of $total tests ($(took $((SECONDS - start))))")
	fi
}

# How many tests of the tree configured in DIR carry LABEL.
labelled() { # DIR LABEL
	ctest --test-dir "$1" -N -L "$2" 2>/dev/null | sed -n 's/^Total Tests: \([0-9]*\)$/\1/p'
}

echo "==== set-up"
if ! bash scripts/setup.sh; then
	echo "test.sh: the set-up failed (see above); nothing was built" >&2
	exit 1
fi

build_and_test "release build" build ""

clang=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DGLIMSEL_BENCH=OFF)
if [ $quick -eq 1 ]; then
	summary+=("sanitizer builds: skipped (--quick)")
else
	build_and_test "AddressSanitizer build" build-sanitize sanitize -DGLIMSEL_SANITIZE=ON "${clang[@]}"

	# Configured first to learn whether any test carries the label yet.
	tsan=(-DGLIMSEL_TSAN=ON "${clang[@]}")
	if ! grep -q GLIMSEL_TSAN CMakeLists.txt; then
		summary+=("ThreadSanitizer build: skipped, this tree has no GLIMSEL_TSAN option")
	elif ! cmake -S . -B build-tsan "${tsan[@]}" >/dev/null; then
		summary+=("ThreadSanitizer build: FAILED to configure")
		failed=1
	elif [ "$(labelled build-tsan tsan)" = 0 ]; then
		summary+=("ThreadSanitizer build: skipped, no test is labelled \"tsan\"")
	else
		build_and_test "ThreadSanitizer build" build-tsan tsan "${tsan[@]}"
	fi
fi

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
exit $failed
