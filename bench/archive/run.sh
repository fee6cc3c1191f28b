#!/usr/bin/env bash
# Archive benchmarks: libglimsel-archive side by side with tar and the npm
# package @electron/asar, printed as one table with ratios and targets.
#
#   bash bench/archive/run.sh
#
# It builds glimsel-archive-bench into $GLIMSEL_BUILD, makes the file tree and
# a 1 GiB file once in $GLIMSEL_BENCH_WORK (reused by later runs; delete
# tree.done or big.done there to make them again), installs the pinned npm
# package into that folder, then measures with warm page cache, all outputs on
# the work folder's file system, every process under nice.
#
# Environment:
#   GLIMSEL_BENCH_WORK  work folder outside the repository (default /var/tmp/glimsel-bench)
#   GLIMSEL_BUILD       build directory (default <repository>/build-bench)
#   RUNS                timed runs per measurement, median reported (default 5)
# Needs the packages of scripts/packages/bench.txt (scripts/setup.sh) and npm.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
work=${GLIMSEL_BENCH_WORK:-/var/tmp/glimsel-bench}
build=${GLIMSEL_BUILD:-$top/build-bench}
runs=${RUNS:-5}
asar_version=3.4.1
min_files=20000
min_bytes=$((250 * 1024 * 1024))

renice -n 10 $$ >/dev/null
case "$work" in "$top"|"$top"/*)
	echo "run.sh: the work folder must lie outside the repository" >&2; exit 2 ;;
esac
mkdir -p "$work/out" "$work/results"
res=$work/results
out=$work/out
rm -f "$res"/*
bin=$build/bench/archive/glimsel-archive-bench
asar_cli=$work/node/node_modules/.bin/asar
asar_module=$work/node/node_modules/@electron/asar

say() { echo "run.sh: $*" >&2; }

build_driver() {
	say "building glimsel-archive-bench in $build"
	cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGLIMSEL_TESTS=OFF -DGLIMSEL_BENCH=ON >"$res/cmake.log" ||
		{ cat "$res/cmake.log" >&2; exit 1; }
	cmake --build "$build" --target glimsel-archive-bench -j 2 >>"$res/cmake.log" 2>&1 ||
		{ tail -30 "$res/cmake.log" >&2; say "the driver did not build (is the glimsel-archive target there?)"; exit 1; }
}

# Regular files of /usr/include and /usr/share/doc, without symbolic links.
make_tree() {
	[ -e "$work/tree.done" ] && return
	say "copying /usr/include and /usr/share/doc into $work/tree"
	rm -rf "$work/tree"
	mkdir -p "$work/tree"
	(cd / && find usr/include usr/share/doc -type f -print0 | tar --null --no-recursion -T - -cf -) |
		tar -xf - -C "$work/tree"
	touch "$work/tree.done"
}

make_big() {
	[ -e "$work/big.done" ] && return
	say "writing a 1 GiB file into $work/big"
	rm -rf "$work/big"
	mkdir -p "$work/big"
	head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/big/one.bin"
	touch "$work/big.done"
}

install_asar() {
	[ -x "$asar_cli" ] && [ "$("$asar_cli" --version)" = "v$asar_version" ] && return
	say "installing @electron/asar@$asar_version into $work/node"
	npm install --prefix "$work/node" --cache "$work/npm-cache" --no-audit --no-fund --loglevel=error \
		"@electron/asar@$asar_version" >&2
}

# measure NAME CMD...: runs CMD once; appends "microseconds peak_rss_kib" to
# $res/NAME.proc and keeps CMD's output in $res/NAME.out.
measure() {
	local name=$1 t0 t1
	shift
	sync
	t0=${EPOCHREALTIME/[.,]/}
	if ! /usr/bin/time -f %M -o "$res/rss" "$@" >"$res/$name.out" 2>"$res/$name.err"; then
		say "$name failed: $*"
		cat "$res/$name.err" >&2
		exit 1
	fi
	t1=${EPOCHREALTIME/[.,]/}
	echo "$((t1 - t0)) $(tail -n 1 "$res/rss")" >>"$res/$name.proc"
}

# keep NAME KEY: appends KEY's value from the last output of NAME to $res/NAME.KEY.
keep() { awk -v k="$2" '$1 == k { print $2 }' "$res/$1.out" >>"$res/$1.$2"; }

# figure FILE COLUMN median|best|max: one figure of a column of numbers.
figure() {
	awk -v c="$2" '{ print $c }' "$1" | sort -g | awk -v how="$3" '
		{ v[NR] = $1 }
		END {
			if (how == "best") print v[1]
			else if (how == "max") print v[NR]
			else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)
		}'
}

# Pack: our driver, tar and @electron/asar, interleaved, the first round untimed.
bench_pack() {
	local i
	for i in $(seq 0 "$runs"); do
		say "pack round $i of $runs"
		rm -f "$out/ours.asar" "$out/tree.tar" "$out/theirs.asar"
		measure pack_ours "$bin" pack "$work/tree" "$out/ours.asar"
		keep pack_ours pack_seconds
		keep pack_ours maxrss_kib
		measure pack_tar tar -cf "$out/tree.tar" -C "$work/tree" .
		measure pack_theirs "$asar_cli" pack "$work/tree" "$out/theirs.asar"
		if [ "$i" = 0 ]; then
			rm -f "$res"/pack_*.proc "$res"/pack_ours.pack_seconds "$res"/pack_ours.maxrss_kib
		fi
	done
}

# Open: asar_open inside our driver against listing through @electron/asar,
# both in the call and as whole processes.
bench_open() {
	local i
	for i in $(seq 0 "$runs"); do
		measure open_ours "$bin" open "$out/ours.asar"
		keep open_ours open_seconds
		measure list_theirs "$asar_cli" list "$out/theirs.asar"
		measure list_api node -e '
			const asar = require(process.argv[1]);
			const t0 = process.hrtime.bigint();
			const list = asar.listPackage(process.argv[2], { isPack: false });
			const t1 = process.hrtime.bigint();
			console.log("list_seconds " + (Number(t1 - t0) / 1e9).toFixed(6));
			console.log("entries " + list.length);' "$asar_module" "$out/theirs.asar"
		keep list_api list_seconds
		if [ "$i" = 0 ]; then
			rm -f "$res"/open_ours.* "$res"/list_theirs.* "$res"/list_api.*
		fi
	done
}

bench_read() {
	say "reading every file, $runs passes each way"
	measure read "$bin" read "$out/ours.asar" "$runs"
	for k in files bytes read_library_median read_pread_median read_library_best read_pread_best read_ratio_median; do
		keep read "$k"
	done
}

bench_big() {
	say "packing the 1 GiB file"
	rm -f "$out/big.asar"
	measure big "$bin" pack "$work/big" "$out/big.asar"
	keep big pack_seconds
	keep big maxrss_kib
	rm -f "$out/big.asar"
}

# row LABEL OURS REFERENCE RATIO TARGET RESULT
row() { printf '%-44s %12s %22s %9s %9s  %s\n' "$@"; }

# judge RATIO LIMIT: "ok" when RATIO <= LIMIT.
judge() { awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l ? "ok" : "MISSED") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
sec() { awk -v s="$1" 'BEGIN { printf "%.3f s", s }'; }
usec_to_s() { awk -v u="$1" 'BEGIN { printf "%.6f", u / 1e6 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

report() {
	local tree_files tree_bytes
	tree_files=$(find "$work/tree" -type f | wc -l)
	tree_bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
	local p_ours p_tar p_theirs p_call r_ours r_tar r_theirs r_ru
	p_ours=$(usec_to_s "$(figure "$res/pack_ours.proc" 1 median)")
	p_call=$(figure "$res/pack_ours.pack_seconds" 1 median)
	p_tar=$(usec_to_s "$(figure "$res/pack_tar.proc" 1 median)")
	p_theirs=$(usec_to_s "$(figure "$res/pack_theirs.proc" 1 median)")
	r_ours=$(figure "$res/pack_ours.proc" 2 max)
	r_tar=$(figure "$res/pack_tar.proc" 2 max)
	r_theirs=$(figure "$res/pack_theirs.proc" 2 max)
	r_ru=$(figure "$res/pack_ours.maxrss_kib" 1 max)
	local o_call o_proc l_call l_proc
	o_call=$(figure "$res/open_ours.open_seconds" 1 median)
	o_proc=$(usec_to_s "$(figure "$res/open_ours.proc" 1 median)")
	l_call=$(figure "$res/list_api.list_seconds" 1 median)
	l_proc=$(usec_to_s "$(figure "$res/list_theirs.proc" 1 median)")
	local rd_lib rd_pread rd_lib_best rd_pread_best
	rd_lib=$(cat "$res/read.read_library_median")
	rd_pread=$(cat "$res/read.read_pread_median")
	rd_lib_best=$(cat "$res/read.read_library_best")
	rd_pread_best=$(cat "$res/read.read_pread_best")
	local big_rss big_ru big_call big_proc
	big_rss=$(figure "$res/big.proc" 2 max)
	big_ru=$(cat "$res/big.maxrss_kib")
	big_call=$(cat "$res/big.pack_seconds")
	big_proc=$(usec_to_s "$(figure "$res/big.proc" 1 max)")

	echo
	echo "Tree: $tree_files files, $(mib $((tree_bytes / 1024))) in $work/tree;" \
		"archive: $(cat "$res/read.files") files, $(mib $(($(cat "$res/read.bytes") / 1024)));" \
		"median of $runs runs unless noted; reference @electron/asar@$asar_version, $(tar --version | head -n 1)"
	row "measure" "ours" "reference" "ratio" "target" "result"
	row "pack, whole process" "$(sec "$p_ours")" "tar $(sec "$p_tar")" "$(ratio "$p_ours" "$p_tar")" "<= 1.2" "$(judge "$(ratio "$p_ours" "$p_tar")" 1.2)"
	row "pack, asar_pack call" "$(sec "$p_call")" "tar $(sec "$p_tar")" "$(ratio "$p_call" "$p_tar")" "" ""
	row "pack, whole process" "$(sec "$p_ours")" "@electron/asar $(sec "$p_theirs")" "$(ratio "$p_ours" "$p_theirs")" "" ""
	row "pack, peak RSS (max of runs)" "$(mib "$r_ours")" "tar $(mib "$r_tar")" "" "<= 32 MiB" "$(judge "$r_ours" 32768)"
	row "" "" "@electron/asar $(mib "$r_theirs")" "" "" ""
	row "pack, peak RSS by getrusage in the driver" "$(mib "$r_ru")" "" "" "<= 32 MiB" "$(judge "$r_ru" 32768)"
	row "open, asar_open call vs listPackage call" "$(ms "$o_call")" "$(ms "$l_call")" "$(ratio "$o_call" "$l_call")" "<= 0.25" "$(judge "$(ratio "$o_call" "$l_call")" 0.25)"
	row "open, whole process vs 'asar list'" "$(ms "$o_proc")" "$(ms "$l_proc")" "$(ratio "$o_proc" "$l_proc")" "<= 0.25" "$(judge "$(ratio "$o_proc" "$l_proc")" 0.25)"
	row "read every file, median pass" "$(sec "$rd_lib")" "pread $(sec "$rd_pread")" "$(ratio "$rd_lib" "$rd_pread")" "<= 1.2" "$(judge "$(ratio "$rd_lib" "$rd_pread")" 1.2)"
	row "read every file, median of pass ratios" "" "" "$(cat "$res/read.read_ratio_median")" "<= 1.2" "$(judge "$(cat "$res/read.read_ratio_median")" 1.2)"
	row "read every file, best pass" "$(sec "$rd_lib_best")" "pread $(sec "$rd_pread_best")" "$(ratio "$rd_lib_best" "$rd_pread_best")" "" ""
	row "pack 1 GiB file, peak RSS" "$(mib "$big_rss")" "" "" "<= 32 MiB" "$(judge "$big_rss" 32768)"
	row "pack 1 GiB file, peak RSS by getrusage" "$(mib "$big_ru")" "" "" "<= 32 MiB" "$(judge "$big_ru" 32768)"
	row "pack 1 GiB file, call / whole process" "$(sec "$big_call")" "$(sec "$big_proc")" "" "" ""
	if [ "$(cat "$res/read.files")" != "$tree_files" ]; then
		say "the archive holds $(cat "$res/read.files") files, the tree $tree_files"
	fi
}

check_tree() {
	local files bytes
	files=$(find "$work/tree" -type f | wc -l)
	bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
	if [ "$files" -lt "$min_files" ] || [ "$bytes" -lt "$min_bytes" ]; then
		say "the tree has $files files and $bytes bytes, fewer than $min_files files or 250 MiB;" \
			"install scripts/packages/bench.txt (scripts/setup.sh), delete $work/tree.done and run again"
		exit 1
	fi
}

build_driver
make_tree
check_tree
make_big
install_asar
bench_pack
bench_open
bench_read
bench_big
report | tee "$res/table.txt"
