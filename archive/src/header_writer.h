// The header text of the packer: the tree of the walked files as JSON.
#pragma once

#include <cstdint>

#include "error.h"
#include "mem.h"
#include "name_index.h"
#include "walk.h"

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

Error buildHeader(const WalkContext &ctx, Buf &out);

Error initTree(Tree &tree);
Error addToTree(Tree &tree, const char *path, size_t len, uint64_t size, uint64_t offset);
Error toJson(const Tree &tree, uint32_t node, Buf &out, bool is_root);
void deinitTree(Tree &tree);
