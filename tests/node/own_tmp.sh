#!/bin/sh
# Runs a command with TMPDIR set to a folder of its own, removed afterwards,
# so that a test run leaves nothing behind in the temporary folder.
dir=$(mktemp -d "${TMPDIR:-/tmp}/glimsel-node-test.XXXXXX") || exit 1
TMPDIR=$dir "$@"
status=$?
rm -rf "$dir"
exit $status
