// Offset strings, path lookup and release of the reader's header tree.
#include "asar.h"

#include <iterator>

Error parseOffset(const char *text, size_t len, uint64_t *out)
{
	if (len == 0)
		return Error::InvalidCharacter;
	bool neg = false;
	if (text[0] == '+' || text[0] == '-') {
		neg = text[0] == '-';
		text++;
		len--;
	}
	if (len == 0 || text[0] == '_' || text[len - 1] == '_')
		return Error::InvalidCharacter;
	uint64_t x = 0;
	for (size_t i = 0; i < len; i++) {
		char c = text[i];
		if (c == '_')
			continue;
		if (c < '0' || c > '9')
			return Error::InvalidCharacter;
		auto d = uint64_t(c - '0');
		if (neg) {
			// Zero minus a non-zero digit does not fit an unsigned number.
			if (d != 0)
				return Error::Overflow;
			continue;
		}
		if (x > (UINT64_MAX - d) / 10)
			return Error::Overflow;
		x = x * 10 + d;
	}
	*out = x;
	return Error::None;
}

// A name's hash is seeded with its parent's, so the slot of every segment
// follows from the path alone: the first pass splits the path and fetches
// all those slots at once, the second walks down the tree.
const FileEntry *findEntry(const Header &header, const char *path, size_t len)
{
	const NameIndex &ix = header.files;
	if (!ix.slots)
		return nullptr;
	struct Segment {
		size_t pos, len;
		uint32_t hash;
	} segs[16];
	size_t count = 0;
	uint32_t hash = header.entries[0].hash;
	for (size_t pos = 0; count < std::size(segs);) {
		auto *slash = static_cast<const char *>(len > pos ? std::memchr(path + pos, '/', len - pos) : nullptr);
		size_t seg_end = slash ? size_t(slash - path) : len;
		hash = hashName(hash, path + pos, seg_end - pos);
		segs[count++] = {pos, seg_end - pos, hash};
		__builtin_prefetch(&ix.slots[hash & ix.mask]);
		if (seg_end + 1 >= len)
			break;
		pos = seg_end + 1;
	}

	uint32_t dir = 0;
	size_t pos = 0;
	for (size_t k = 0;; k++) {
		Segment seg;
		if (k < count) {
			seg = segs[k];
		} else {
			auto *slash = static_cast<const char *>(len > pos ? std::memchr(path + pos, '/', len - pos) : nullptr);
			size_t seg_len = (slash ? size_t(slash - path) : len) - pos;
			seg = {pos, seg_len, hashName(header.entries[dir].hash, path + pos, seg_len)};
		}
		uint32_t id = indexFind(ix, header.entries.data, header.names.data, dir, path + seg.pos, seg.len,
					seg.hash);
		if (id == kNoNode)
			return nullptr;
		const Entry &e = header.entries[id];
		size_t seg_end = seg.pos + seg.len;
		if (seg_end == len || seg_end + 1 == len)
			return e.kind == EntryKind::File ? &e.file : nullptr;
		if (e.kind != EntryKind::Dir)
			return nullptr;
		dir = id;
		pos = seg_end + 1;
	}
}

void deinitHeader(Header &header)
{
	indexFree(header.files);
	vecFree(header.entries);
	bufFree(header.names);
}
