#!/bin/sh
# run_fuzz.sh FUZZER CORPUS SECONDS: fuzzes a copy of the seed corpus for a while.
set -eu
fuzzer=$1 corpus=$2 seconds=$3
dict=$(cd "$(dirname "$0")" && pwd)/archive.dict
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$corpus"/* "$work"/
cd "$work"
"$fuzzer" -dict="$dict" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 "$work"
