#!/bin/sh
# fuzz_run.sh NAME FUZZER CORPUS SECONDS [DICT]: fuzzes a copy of the seed
# corpus for SECONDS and closes with one line:
#   fuzz NAME: E executions, R exec/s, cov C ft F, N findings
# GLIMSEL_FUZZ_SECONDS overrides SECONDS, GLIMSEL_FUZZ_RUNS stops the run
# after that many executions if it comes first; GLIMSEL_FUZZ_WORK names a directory
# that keeps the grown corpus between runs (a temporary one otherwise).
# A unit slower than 60 s counts as a hang (the machine may be shared); slow
# units (over 10 s) are kept but are no findings.
# Findings (crash-*, leak-*, timeout-*, oom-*) land in GLIMSEL_FUZZ_ARTIFACTS,
# or the current directory, prefixed with NAME. Exit status: the fuzzer's.
set -eu
name=$1 fuzzer=$2 corpus=$3 seconds=${GLIMSEL_FUZZ_SECONDS:-$4} dict=${5:-}
artifacts=${GLIMSEL_FUZZ_ARTIFACTS:-$(pwd)}
mkdir -p "$artifacts"
artifacts=$(cd "$artifacts" && pwd)

if [ -n "${GLIMSEL_FUZZ_WORK:-}" ]; then
	mkdir -p "$GLIMSEL_FUZZ_WORK"
	work=$(cd "$GLIMSEL_FUZZ_WORK" && pwd)
	tmp=$(mktemp -d)
else
	tmp=$(mktemp -d)
	work=$tmp/corpus
	mkdir -p "$work"
fi
trap 'rm -rf "$tmp"' EXIT
cp "$corpus"/* "$work"/
log=$tmp/log

set -- -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
	-close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/$name-"
[ -n "$dict" ] && set -- "$@" -dict="$dict"
[ -n "${GLIMSEL_FUZZ_RUNS:-}" ] && set -- "$@" -runs="$GLIMSEL_FUZZ_RUNS"
rc=0
(cd "$tmp" && "$fuzzer" "$@" "$work") >"$log" 2>&1 || rc=$?
cat "$log"

# The last progress line carries coverage; the final stats the counts.
stat() { sed -n "s/^stat::$1: *\([0-9]*\)$/\1/p" "$log" | tail -n 1; }
field() { grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -n "s/.* $1: \([0-9]*\).*/\1/p"; }
runs=$(stat number_of_executed_units)
speed=$(stat average_exec_per_sec)
findings=$(grep -c -E 'Test unit written to .*-(crash|leak|timeout|oom)-' "$log" || true)
echo "fuzz $name: ${runs:-?} executions, ${speed:-?} exec/s, cov $(field cov) ft $(field ft), $findings findings"
exit $rc
