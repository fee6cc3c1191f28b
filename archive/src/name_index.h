// The name index shared by the header trees of the writer and the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mem.h"

constexpr uint32_t kNoNode = UINT32_MAX;

// SipHash-c-d of the 8 bytes of `first` (little-endian) followed by `data`.
uint64_t sipHash(int c, int d, uint64_t k0, uint64_t k1, uint64_t first, const char *data, size_t len);

// The slot hash of a name below `parent`, keyed per process.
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
