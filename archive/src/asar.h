// The archive format: padding, UTF-8 lead bytes and the reader's header model.
#pragma once

#include <cstdint>
#include <cstring>

#include "error.h"
#include "mem.h"
#include "name_index.h"

constexpr uint64_t kMaxHeaderSize = 104857600;

// Arrays and objects nested in a header, at most. A file d/d/.../f takes two
// levels per directory and three more, so this allows 2046 directories above
// a file, a path of at least 4093 bytes: about the longest that one call of
// the file system takes.
constexpr uint32_t kMaxNesting = 4096;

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

// Header model of an open archive.
enum class EntryKind : uint8_t { Pending, Ignored, File, Dir };

struct FileEntry {
	uint64_t size;
	uint64_t offset; // relative to the start of the data area
};

// One member of a directory object. A directory's children are the entries
// whose parent is its id; entry 0 is the root.
// 32 bytes: a header holds one for every member of a directory object, so
// their size sets most of what opening an archive costs.
struct Entry {
	uint32_t parent;
	uint32_t name_off;
	uint32_t name_len : 30; // names lie in a header shorter than 2^27 bytes
	EntryKind kind : 2;
	uint32_t hash;
	FileEntry file;
};
static_assert(sizeof(Entry) == 32);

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
