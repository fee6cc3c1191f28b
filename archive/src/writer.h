// The packer: walks a directory, writes the archive, copies unpacked files.
#pragma once

#include <cstdint>

#include "asar.h"

struct Patterns {
	const char *const *items;
	int32_t count;
};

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

// One node of the header tree; children are chained in insertion order.
struct TreeNode {
	uint32_t parent;
	uint32_t name_off;
	uint32_t name_len;
	uint32_t hash;
	uint32_t first_child;
	uint32_t last_child;
	uint32_t next;
	bool is_file;
	uint64_t size;
	uint64_t offset;
};

// The header tree: nodes[0] is the root; `files` indexes all nodes by
// (parent, name) and the names are copied into `names`.
struct Tree {
	Vec<TreeNode> nodes;
	Buf names;
	NameIndex files;
};

Error pack(const char *source_path, const char *output_path, const Patterns &patterns);
Error walkDirectory(WalkContext &ctx, int dir, Buf &prefix);
bool shouldUnpack(const char *path, const Patterns &patterns);
bool matchGlob(const char *pattern, const char *path);
Error buildHeader(const WalkContext &ctx, Buf &out);
Error writeArchive(const WalkContext &ctx, const char *output_path, const Buf &header);

Error initTree(Tree &tree);
Error addToTree(Tree &tree, const char *path, size_t len, uint64_t size, uint64_t offset);
Error toJson(const Tree &tree, uint32_t node, Buf &out, bool is_root);
void deinitTree(Tree &tree);
