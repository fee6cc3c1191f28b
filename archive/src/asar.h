// The archive format: padding, the name index shared by the header tree of
// the writer and the reader, and the reader's header model.
#pragma once

#include <cstdint>
#include <cstring>

#include "error.h"
#include "mem.h"

constexpr uint64_t kMaxHeaderSize = 104857600;
constexpr uint32_t kNoNode = UINT32_MAX;

// Zero bytes after the header so that the data area starts on a multiple of 4.
inline uint64_t calculatePadding(uint64_t offset)
{
	uint64_t rem = offset % 4;
	return rem == 0 ? 0 : 4 - rem;
}

// How many continuation bytes follow the UTF-8 lead byte `c` (1 to 3), with the
// range allowed for the first of them in lo..hi; 0 when `c` cannot lead.
inline int utf8Continuations(unsigned char c, unsigned char *lo, unsigned char *hi)
{
	*lo = 0x80;
	*hi = 0xbf;
	if (c >= 0xc2 && c <= 0xdf)
		return 1;
	if (c >= 0xe0 && c <= 0xef) {
		if (c == 0xe0)
			*lo = 0xa0;
		if (c == 0xed)
			*hi = 0x9f;
		return 2;
	}
	if (c >= 0xf0 && c <= 0xf4) {
		if (c == 0xf0)
			*lo = 0x90;
		if (c == 0xf4)
			*hi = 0x8f;
		return 3;
	}
	return 0;
}

uint32_t hashName(uint32_t parent, const char *name, size_t len);

// Open-addressed index from (parent node, name) to a node; the nodes keep
// their own parent, name span and hash, so one index serves a whole tree.
struct NameIndex {
	uint32_t *slots = nullptr; // node id + 1, 0 for an empty slot
	uint32_t mask = 0;
	uint32_t count = 0;
};

template <class Node>
uint32_t indexFind(const NameIndex &ix, const Node *nodes, const char *names, uint32_t parent,
		   const char *name, size_t len, uint32_t hash)
{
	if (!ix.slots)
		return kNoNode;
	for (uint32_t i = hash & ix.mask;; i = (i + 1) & ix.mask) {
		uint32_t s = ix.slots[i];
		if (!s)
			return kNoNode;
		const Node &n = nodes[s - 1];
		if (n.hash == hash && n.parent == parent && n.name_len == len &&
		    (len == 0 || std::memcmp(names + n.name_off, name, len) == 0))
			return s - 1;
	}
}

inline void indexPlace(uint32_t *slots, uint32_t mask, uint32_t hash, uint32_t id)
{
	uint32_t i = hash & mask;
	while (slots[i])
		i = (i + 1) & mask;
	slots[i] = id + 1;
}

// Adds node `id`, which must not be in the index yet.
template <class Node> bool indexInsert(NameIndex &ix, const Node *nodes, uint32_t id)
{
	if (!ix.slots || (uint64_t(ix.count) + 1) * 2 > uint64_t(ix.mask) + 1) {
		uint64_t cap = ix.slots ? (uint64_t(ix.mask) + 1) * 2 : 64;
		if (cap > (uint64_t(1) << 32))
			return false;
		auto *slots = static_cast<uint32_t *>(memAllocZero(size_t(cap), sizeof(uint32_t)));
		if (!slots)
			return false;
		auto mask = uint32_t(cap - 1);
		if (ix.slots) {
			for (uint64_t i = 0; i <= ix.mask; i++)
				if (ix.slots[i])
					indexPlace(slots, mask, nodes[ix.slots[i] - 1].hash, ix.slots[i] - 1);
			memFree(ix.slots);
		}
		ix.slots = slots;
		ix.mask = mask;
	}
	indexPlace(ix.slots, ix.mask, nodes[id].hash, id);
	ix.count++;
	return true;
}

inline void indexFree(NameIndex &ix)
{
	memFree(ix.slots);
	ix = NameIndex{};
}

// Header model of an open archive.
enum class EntryKind : uint8_t { Pending, Ignored, File, Dir };

struct FileEntry {
	uint64_t size;
	uint64_t offset; // relative to the start of the data area
};

// One member of a directory object. A directory's children are the entries
// whose parent is its id; entry 0 is the root.
struct Entry {
	uint32_t parent;
	uint32_t name_off;
	uint32_t name_len;
	uint32_t hash;
	EntryKind kind;
	FileEntry file;
};

// `files` indexes every entry by (parent, name); names live in `names`.
struct Header {
	Vec<Entry> entries;
	Buf names;
	NameIndex files;
};

// Reads the header text into a tree; on failure nothing is left allocated.
Error parseHeader(Header &header, const char *text, size_t len);

// Reads an "offset" string as an unsigned 64-bit decimal number.
Error parseOffset(const char *text, size_t len, uint64_t *out);

// The file entry named by `path`, or null.
const FileEntry *findEntry(const Header &header, const char *path, size_t len);

void deinitHeader(Header &header);
