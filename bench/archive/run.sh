#!/usr/bin/env bash
# Archive benchmarks: libglimsel-archive side by side with tar and the npm
# package @electron/asar, printed as one table with ratios and targets.
#
#   bash bench/archive/run.sh
#
# It builds glimsel-archive-bench into $GLIMSEL_BUILD, generates the file tree
# (from a fixed seed: the same on every machine) and a 1 GiB file once in
# $GLIMSEL_BENCH_WORK (reused by later runs; delete tree.done or big.done there
# to make them again), installs the pinned npm package into that folder, then
# measures with warm page cache, all outputs on the work folder's file system,
# every process under nice. Paired measurements alternate which side goes first.
#
# Environment:
#   GLIMSEL_BENCH_WORK  work folder outside the repository (default /var/tmp/glimsel-bench)
#   GLIMSEL_BUILD       build directory (default <repository>/build-bench)
#   RUNS                timed runs per measurement, median reported (default 5)
#   FLOOD_NAMES         names in the smaller archive of the hash-flooding rows (default 100000)
# Needs the packages of scripts/packages/bench.txt (scripts/setup.sh) and npm.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
work=${GLIMSEL_BENCH_WORK:-/var/tmp/glimsel-bench}
build=${GLIMSEL_BUILD:-$top/build-bench}
runs=${RUNS:-5}
asar_version=3.4.1
tree_version="tree-v1 seed 20261215"
flood_names=${FLOOD_NAMES:-100000}
hostile_bytes=$((8 * 1024 * 1024))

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

# The generated application folder; tree.done keeps the generator's version
# and what it wrote.
make_tree() {
	if [ -e "$work/tree.done" ] && [ "$(head -n 1 "$work/tree.done")" = "$tree_version" ]; then
		return
	fi
	say "generating the file tree in $work/tree ($tree_version)"
	rm -rf "$work/tree" "$work/tree.done"
	"$bin" tree "$work/tree" >"$res/tree.out"
	{ echo "$tree_version"; cat "$res/tree.out"; } >"$work/tree.done"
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

# Pack: our driver, tar and @electron/asar, the first round untimed; each
# round starts with a different one of the three.
pack_one() {
	case $1 in
	ours) measure pack_ours "$bin" pack "$work/tree" "$out/ours.asar"
		keep pack_ours pack_seconds
		keep pack_ours maxrss_kib ;;
	tar) measure pack_tar tar -cf "$out/tree.tar" -C "$work/tree" . ;;
	theirs) measure pack_theirs "$asar_cli" pack "$work/tree" "$out/theirs.asar" ;;
	esac
}

bench_pack() {
	local i order
	for i in $(seq 0 "$runs"); do
		say "pack round $i of $runs"
		rm -f "$out/ours.asar" "$out/tree.tar" "$out/theirs.asar"
		case $((i % 3)) in
		0) order="ours tar theirs" ;;
		1) order="tar theirs ours" ;;
		*) order="theirs ours tar" ;;
		esac
		for side in $order; do pack_one "$side"; done
		if [ "$i" = 0 ]; then
			rm -f "$res"/pack_*.proc "$res"/pack_ours.pack_seconds "$res"/pack_ours.maxrss_kib
		fi
	done
}

# The peer's own read of its archive's header (getRawHeader: length fields,
# header text, JSON parse), timed around the call inside node.
peer_header() {
	measure header_theirs node -e '
		const asar = require(process.argv[1]);
		const t0 = process.hrtime.bigint();
		const raw = asar.getRawHeader(process.argv[2]);
		const t1 = process.hrtime.bigint();
		if (!raw.header || !raw.header.files) throw new Error("no header");
		console.log("header_seconds " + (Number(t1 - t0) / 1e9).toFixed(6));
		console.log("header_bytes " + raw.headerSize);' "$asar_module" "$out/theirs.asar"
	keep header_theirs header_seconds
}

# Open: asar_open inside our driver against the peer's header read of the
# archive it packed from the same tree; even rounds start with ours.
bench_open() {
	local i
	for i in $(seq 0 "$runs"); do
		if [ $((i % 2)) = 0 ]; then
			measure open_ours "$bin" open "$out/ours.asar"
			peer_header
		else
			peer_header
			measure open_ours "$bin" open "$out/ours.asar"
		fi
		keep open_ours open_seconds
		if [ "$i" = 0 ]; then
			rm -f "$res"/open_ours.* "$res"/header_theirs.*
		fi
	done
}

# Names chosen to share one run of slots under the index's former fixed hash,
# against random names of the same length, alternating.
bench_flood() {
	local n i kind
	say "opening archives of $flood_names and $((2 * flood_names)) names, chosen and random"
	for n in "$flood_names" $((2 * flood_names)); do
		"$bin" craft plain "$n" "$out/plain$n.asar"
		"$bin" craft colliding "$n" "$out/colliding$n.asar"
		for i in $(seq 0 "$runs"); do
			for kind in $( [ $((i % 2)) = 0 ] && echo "plain colliding" || echo "colliding plain"); do
				measure "flood_$kind$n" "$bin" open "$out/$kind$n.asar"
				keep "flood_$kind$n" open_seconds
			done
			if [ "$i" = 0 ]; then
				rm -f "$res/flood_plain$n.open_seconds" "$res/flood_colliding$n.open_seconds"
			fi
		done
		rm -f "$out/plain$n.asar" "$out/colliding$n.asar"
	done
}

# Headers built to cost the reader most memory per byte of header.
bench_hostile() {
	local kind
	say "opening hostile headers of $hostile_bytes bytes"
	for kind in entries dirs files keys nesting; do
		"$bin" hostile "$kind" "$hostile_bytes" "$out/hostile.asar"
		"$bin" memory "$out/hostile.asar" >"$res/hostile_$kind.out" 2>"$res/hostile_$kind.err"
		rm -f "$out/hostile.asar"
	done
}

bench_read() {
	say "reading every file, $runs passes each way"
	measure read "$bin" read "$out/ours.asar" "$runs"
	for k in files bytes read_library_median read_pread_median read_library_best read_pread_best read_ratio_median read_ratio_spread; do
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

# spread A_FILE A_COL B_FILE B_COL: "min-max" of the per-round ratios A/B.
spread() {
	paste -d ' ' <(awk -v c="$2" '{ print $c }' "$1") <(awk -v c="$4" '{ print $c }' "$3") |
		awk '{ r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
			END { printf "%.2f-%.2f", lo, hi }'
}

# row LABEL OURS REFERENCE RATIO TARGET RESULT
row() { printf '%-46s %12s %24s %9s %11s %9s  %s\n' "$@"; }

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
	local o_call o_proc h_call h_proc
	o_call=$(figure "$res/open_ours.open_seconds" 1 median)
	o_proc=$(usec_to_s "$(figure "$res/open_ours.proc" 1 median)")
	h_call=$(figure "$res/header_theirs.header_seconds" 1 median)
	h_proc=$(usec_to_s "$(figure "$res/header_theirs.proc" 1 median)")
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
	local n=$flood_names n2=$((2 * flood_names)) f_plain f_coll f_plain2 f_coll2
	f_plain=$(figure "$res/flood_plain$n.open_seconds" 1 median)
	f_coll=$(figure "$res/flood_colliding$n.open_seconds" 1 median)
	f_plain2=$(figure "$res/flood_plain$n2.open_seconds" 1 median)
	f_coll2=$(figure "$res/flood_colliding$n2.open_seconds" 1 median)

	echo
	echo "Tree: $tree_files files, $(mib $((tree_bytes / 1024))) in $work/tree ($tree_version);" \
		"archive: $(cat "$res/read.files") files, $(mib $(($(cat "$res/read.bytes") / 1024)));" \
		"median of $runs runs unless noted, spread = lowest-highest ratio of the paired runs;" \
		"reference @electron/asar@$asar_version, $(tar --version | head -n 1); load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
	row "measure" "ours" "reference" "ratio" "spread" "target" "result"
	row "pack, whole process" "$(sec "$p_ours")" "tar $(sec "$p_tar")" "$(ratio "$p_ours" "$p_tar")" "$(spread "$res/pack_ours.proc" 1 "$res/pack_tar.proc" 1)" "<= 1.2" "$(judge "$(ratio "$p_ours" "$p_tar")" 1.2)"
	row "pack, asar_pack call" "$(sec "$p_call")" "tar $(sec "$p_tar")" "$(ratio "$p_call" "$p_tar")" "" "" ""
	row "pack, whole process" "$(sec "$p_ours")" "@electron/asar $(sec "$p_theirs")" "$(ratio "$p_ours" "$p_theirs")" "$(spread "$res/pack_ours.proc" 1 "$res/pack_theirs.proc" 1)" "" ""
	row "pack, peak RSS (max of runs)" "$(mib "$r_ours")" "tar $(mib "$r_tar")" "" "" "<= 32 MiB" "$(judge "$r_ours" 32768)"
	row "" "" "@electron/asar $(mib "$r_theirs")" "" "" "" ""
	row "pack, peak RSS by getrusage in the driver" "$(mib "$r_ru")" "" "" "" "<= 32 MiB" "$(judge "$r_ru" 32768)"
	row "open, asar_open call vs getRawHeader call" "$(ms "$o_call")" "$(ms "$h_call")" "$(ratio "$o_call" "$h_call")" "$(spread "$res/open_ours.open_seconds" 1 "$res/header_theirs.header_seconds" 1)" "<= 0.25" "$(judge "$(ratio "$o_call" "$h_call")" 0.25)"
	row "open, whole processes (theirs: node start-up)" "$(ms "$o_proc")" "$(ms "$h_proc")" "" "" "" ""
	row "read every file, median pass" "$(sec "$rd_lib")" "pread $(sec "$rd_pread")" "$(ratio "$rd_lib" "$rd_pread")" "" "<= 1.2" "$(judge "$(ratio "$rd_lib" "$rd_pread")" 1.2)"
	row "read every file, median of pass ratios" "" "" "$(cat "$res/read.read_ratio_median")" "$(cat "$res/read.read_ratio_spread")" "<= 1.2" "$(judge "$(cat "$res/read.read_ratio_median")" 1.2)"
	row "read every file, best pass" "$(sec "$rd_lib_best")" "pread $(sec "$rd_pread_best")" "$(ratio "$rd_lib_best" "$rd_pread_best")" "" "" ""
	row "pack 1 GiB file, peak RSS" "$(mib "$big_rss")" "" "" "" "<= 32 MiB" "$(judge "$big_rss" 32768)"
	row "pack 1 GiB file, peak RSS by getrusage" "$(mib "$big_ru")" "" "" "" "<= 32 MiB" "$(judge "$big_ru" 32768)"
	row "pack 1 GiB file, call / whole process" "$(sec "$big_call")" "$(sec "$big_proc")" "" "" "" ""
	row "open $n chosen names vs random names" "$(ms "$f_coll")" "$(ms "$f_plain")" "$(ratio "$f_coll" "$f_plain")" "$(spread "$res/flood_colliding$n.open_seconds" 1 "$res/flood_plain$n.open_seconds" 1)" "<= 1.5" "$(judge "$(ratio "$f_coll" "$f_plain")" 1.5)"
	row "open $n2 chosen names vs random names" "$(ms "$f_coll2")" "$(ms "$f_plain2")" "$(ratio "$f_coll2" "$f_plain2")" "$(spread "$res/flood_colliding$n2.open_seconds" 1 "$res/flood_plain$n2.open_seconds" 1)" "<= 1.5" "$(judge "$(ratio "$f_coll2" "$f_plain2")" 1.5)"
	row "open chosen names, $n2 vs $n" "$(ms "$f_coll2")" "$(ms "$f_coll")" "$(ratio "$f_coll2" "$f_coll")" "" "about 2" ""
	local kind bytes kib
	for kind in entries dirs files keys nesting; do
		bytes=$(awk '$1 == "header_bytes" { print $2 }' "$res/hostile_$kind.out")
		kib=$(awk '$1 == "peak_added_kib" { print $2 }' "$res/hostile_$kind.out")
		row "asar_open peak / header length, $kind" "$(mib "$kib")" "$(mib $((bytes / 1024)))" "$(ratio "$kib" $((bytes / 1024)))" "" "<= 10" "$(judge "$(ratio "$kib" $((bytes / 1024)))" 10)"
	done
	if [ "$(cat "$res/read.files")" != "$tree_files" ]; then
		say "the archive holds $(cat "$res/read.files") files, the tree $tree_files"
	fi
}

build_driver
make_tree
make_big
install_asar
bench_pack
bench_open
bench_read
bench_big
bench_flood
bench_hostile
report | tee "$res/table.txt"
