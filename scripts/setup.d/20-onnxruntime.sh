#!/usr/bin/env bash
# Fetches the ONNX Runtime library that glimsel-text and glimsel-matte load at
# run time. It comes from the npm package onnxruntime-node at a pinned version
# and is kept in a cache outside the repository; both the package tarball and
# the extracted library are checked against pinned checksums.
# Idempotent: nothing is fetched when the checked library is already there.
set -euo pipefail
. "$(dirname "$0")/npm.bash"

version=1.23.2
integrity='sha512-OBTsG0W8ddBVOeVVVychpVBS87A9YV5sa2hJ6lc025T97Le+J4v++PwSC4XFs1C62SWyNdof0Mh4KvnZgtt4aw=='
lib_sha256=733854c3d7ce45256cc1c22cd4a30373247e1f7b7de8f40beab24211ef8e2a76
member=package/bin/napi-v6/linux/x64/libonnxruntime.so.1

cache=${GLIMSEL_NPM_CACHE:-/var/cache/glimsel/npm}
dest=$cache/onnxruntime-$version/libonnxruntime.so.1

lib_ok() {
	[ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$lib_sha256" ]
}

if lib_ok "$dest"; then
	echo "setup: ONNX Runtime $version already in $cache"
	exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

tarball=$cache/onnxruntime-node-$version.tgz
tarball_ok() {
	[ -f "$tarball" ] || return 1
	local got
	got="sha512-$(openssl dgst -sha512 -binary "$tarball" 2>/dev/null | base64 -w0)" ||
		got="sha512-$(node -e 'const c=require("crypto"),f=require("fs");process.stdout.write(c.createHash("sha512").update(f.readFileSync(process.argv[1])).digest("base64"))' "$tarball")"
	[ "$got" = "$integrity" ]
}

if ! tarball_ok; then
	echo "setup: fetching onnxruntime-node@$version from npm (about 100 MB) for libonnxruntime.so.1 into $cache"
	npm_pack "onnxruntime-node@$version" "$work" "$dest" || exit 1
	mv "$work/onnxruntime-node-$version.tgz" "$tarball"
	if ! tarball_ok; then
		rm -f "$tarball"
		echo "setup: onnxruntime-node@$version does not match its pinned checksum" >&2
		exit 1
	fi
fi

tar -xzf "$tarball" -C "$work" "$member"
if ! lib_ok "$work/$member"; then
	echo "setup: libonnxruntime.so.1 of onnxruntime-node@$version does not match its pinned checksum" >&2
	exit 1
fi
mkdir -p "$(dirname "$dest")"
mv "$work/$member" "$dest.tmp"
mv "$dest.tmp" "$dest"
echo "setup: ONNX Runtime $version in $dest"
