// The header tree of the packer and its JSON text.
#include "header_writer.h"

#include "asar.h"

#include <cstring>

Error initTree(Tree &tree)
{
	tree = Tree{};
	TreeNode root{kNoNode, 0, 0, 0, kNoNode, kNoNode, kNoNode, false, 0, 0};
	return vecPush(tree.nodes, root) ? Error::None : Error::OutOfMemory;
}

void deinitTree(Tree &tree)
{
	indexFree(tree.files);
	vecFree(tree.nodes);
	bufFree(tree.names);
}

namespace {

Error addNode(Tree &tree, uint32_t parent, const char *name, size_t len, uint32_t hash, uint32_t *out)
{
	if (tree.names.len + len > UINT32_MAX || tree.nodes.len >= kNoNode)
		return Error::OutOfMemory;
	TreeNode node{parent, uint32_t(tree.names.len), uint32_t(len), hash, kNoNode, kNoNode, kNoNode, false, 0, 0};
	if (!bufAppend(tree.names, name, len) || !vecPush(tree.nodes, node))
		return Error::OutOfMemory;
	auto id = uint32_t(tree.nodes.len - 1);
	if (!indexInsert(tree.files, tree.nodes.data, id))
		return Error::OutOfMemory;
	TreeNode &p = tree.nodes[parent];
	if (p.last_child == kNoNode)
		p.first_child = id;
	else
		tree.nodes[p.last_child].next = id;
	p.last_child = id;
	*out = id;
	return Error::None;
}

} // namespace

Error addToTree(Tree &tree, const char *path, size_t len, uint64_t size, uint64_t offset)
{
	uint32_t cur = 0;
	size_t pos = 0;
	for (;;) {
		auto *slash = static_cast<const char *>(std::memchr(path + pos, '/', len - pos));
		size_t seg_len = (slash ? size_t(slash - path) : len) - pos;
		const char *seg = path + pos;
		uint32_t hash = hashName(cur, seg, seg_len);
		uint32_t id = indexFind(tree.files, tree.nodes.data, tree.names.data, cur, seg, seg_len, hash);
		if (!slash) {
			// The walk never lists one name twice in a directory.
			if (id != kNoNode)
				return Error::Unexpected;
			Error err = addNode(tree, cur, seg, seg_len, hash, &id);
			if (err != Error::None)
				return err;
			TreeNode &n = tree.nodes[id];
			n.is_file = true;
			n.size = size;
			n.offset = offset;
			return Error::None;
		}
		if (id == kNoNode) {
			Error err = addNode(tree, cur, seg, seg_len, hash, &id);
			if (err != Error::None)
				return err;
		} else if (tree.nodes[id].is_file) {
			return Error::Unexpected;
		}
		cur = id;
		pos += seg_len + 1;
	}
}

namespace {

bool putDecimal(Buf &out, uint64_t v)
{
	char tmp[20];
	size_t n = 0;
	do {
		tmp[n++] = char('0' + v % 10);
		v /= 10;
	} while (v);
	if (!bufReserve(out, n))
		return false;
	while (n)
		out.data[out.len++] = tmp[--n];
	return true;
}

// A JSON string: '"' and '\' get a backslash, bytes below 0x20 become
// \u00xx, everything else is copied.
bool putJsonString(Buf &out, const char *s, size_t len)
{
	static const char hex[] = "0123456789abcdef";
	if (!bufPut(out, '"'))
		return false;
	for (size_t i = 0; i < len; i++) {
		auto b = static_cast<unsigned char>(s[i]);
		bool ok;
		if (b == '"' || b == '\\') {
			char esc[2] = {'\\', char(b)};
			ok = bufAppend(out, esc, 2);
		} else if (b < 0x20) {
			char esc[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
			ok = bufAppend(out, esc, 6);
		} else {
			ok = bufPut(out, char(b));
		}
		if (!ok)
			return false;
	}
	return bufPut(out, '"');
}

} // namespace

Error toJson(const Tree &tree, uint32_t node, Buf &out, bool is_root)
{
	const TreeNode &n = tree.nodes[node];
	bool ok = true;
	if (n.is_file) {
		ok = bufPuts(out, "{\"size\":") && putDecimal(out, n.size) && bufPuts(out, ",\"offset\":\"") &&
		     putDecimal(out, n.offset) && bufPuts(out, "\"}");
		return ok ? Error::None : Error::OutOfMemory;
	}
	if (!is_root)
		ok = bufPut(out, '{');
	ok = ok && bufPuts(out, "\"files\":{");
	for (uint32_t c = n.first_child; ok && c != kNoNode; c = tree.nodes[c].next) {
		const TreeNode &child = tree.nodes[c];
		if (c != n.first_child)
			ok = bufPut(out, ',');
		ok = ok && putJsonString(out, tree.names.data + child.name_off, child.name_len) && bufPut(out, ':');
		if (ok && toJson(tree, c, out, false) != Error::None)
			ok = false;
	}
	ok = ok && bufPut(out, '}');
	if (!is_root)
		ok = ok && bufPut(out, '}');
	return ok ? Error::None : Error::OutOfMemory;
}

namespace {

bool validUtf8(const char *s, size_t len)
{
	auto *p = reinterpret_cast<const unsigned char *>(s);
	for (size_t i = 0; i < len;) {
		unsigned char c = p[i++];
		if (c < 0x80)
			continue;
		unsigned char lo, hi;
		int more = utf8Continuations(c, &lo, &hi);
		if (more == 0)
			return false;
		for (int k = 0; k < more; k++, i++) {
			if (i >= len || p[i] < lo || p[i] > hi)
				return false;
			lo = 0x80;
			hi = 0xbf;
		}
	}
	return true;
}

// The reader refuses headers nested deeper than kMaxNesting: the root takes
// two levels, each directory two and the file node one.
bool readableDepth(const char *path, size_t len)
{
	uint64_t dirs = 0;
	for (size_t i = 0; i < len; i++)
		dirs += path[i] == '/';
	return 2 + 2 * dirs + 1 <= kMaxNesting;
}

} // namespace

Error buildHeader(const WalkContext &ctx, Buf &out)
{
	Tree tree;
	Error err = initTree(tree);
	uint64_t offset = 0;
	for (size_t i = 0; err == Error::None && i < ctx.entries.len; i++) {
		const FileToWrite &f = ctx.entries[i];
		if (f.should_unpack)
			continue;
		const char *path = ctx.paths.data + f.relative_path;
		// Names go into the header as UTF-8 text; others cannot be packed.
		if (!validUtf8(path, f.path_len))
			err = Error::InvalidUtf8;
		else if (!readableDepth(path, f.path_len))
			err = Error::PathTooDeep;
		else
			err = addToTree(tree, path, f.path_len, f.size, offset);
		offset += f.size;
	}
	if (err == Error::None)
		err = bufPut(out, '{') ? toJson(tree, 0, out, true) : Error::OutOfMemory;
	if (err == Error::None && !bufPut(out, '}'))
		err = Error::OutOfMemory;
	deinitTree(tree);
	return err;
}
