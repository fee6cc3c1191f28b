// The name index: a hash of (parent, name) and open addressing over node ids.
#include "name_index.h"

#include <cstring>

uint32_t hashName(uint32_t parent, const char *name, size_t len)
{
	uint64_t h = (uint64_t(parent) + 1) * 0x9e3779b97f4a7c15ull ^ len;
	while (len >= 8) {
		uint64_t w;
		std::memcpy(&w, name, 8);
		h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
		h ^= h >> 31;
		name += 8;
		len -= 8;
	}
	uint64_t w = 0;
	if (len)
		std::memcpy(&w, name, len);
	h = (h ^ w) * 0x94d049bb133111ebull;
	h ^= h >> 29;
	return uint32_t(h ^ (h >> 32));
}
