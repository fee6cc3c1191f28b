#!/bin/sh
# scratch.sh DIR CMD...: runs CMD with TMPDIR=DIR, an empty folder of its own,
# and removes the folder afterwards, with whatever the tests and helpers left.
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir"
TMPDIR=$dir "$@"
status=$?
rm -rf "$dir"
exit $status
