// The walk of the source directory: the regular files to pack.
#pragma once

#include <cstdint>

#include "error.h"
#include "glob.h"
#include "mem.h"

// One regular file found by the walk; the path lives in WalkContext.paths,
// NUL-terminated.
struct FileToWrite {
	size_t relative_path;
	uint32_t path_len;
	bool should_unpack;
	uint64_t size;
};

struct WalkContext {
	Vec<FileToWrite> entries;
	const Patterns *unpack_patterns;
	int source_dir;
	Buf paths;
};

Error walkDirectory(WalkContext &ctx, int dir, Buf &prefix);
