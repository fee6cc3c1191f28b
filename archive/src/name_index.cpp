// The name index: a keyed hash of (parent, name) and open addressing over
// node ids.
//
// Names come from archives and directories that others control. With a
// fixed hash they could be chosen to share one run of slots, which makes
// every insert and lookup walk that run. The hash is SipHash-1-3 under a key
// drawn once per process, so nobody outside can tell which names collide.
#include "name_index.h"

#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace {

struct SipKey {
	uint64_t k0, k1;
};

SipKey sip_key;

// Runs when the library is loaded, before any call can hash.
__attribute__((constructor)) void drawKey()
{
	SipKey k{};
	if (getrandom(&k, sizeof k, GRND_NONBLOCK) != ssize_t(sizeof k)) {
		// Only before the kernel's pool is ready: not secret, but per process.
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		k.k0 = uint64_t(ts.tv_nsec) * 0x9e3779b97f4a7c15ull ^ uint64_t(getpid()) << 32;
		k.k1 = uint64_t(ts.tv_sec) ^ reinterpret_cast<uintptr_t>(&k);
	}
	sip_key = k;
}

struct Sip {
	uint64_t v0, v1, v2, v3;
};

inline uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

inline void sipRound(Sip &s)
{
	s.v0 += s.v1;
	s.v1 = rotl(s.v1, 13);
	s.v1 ^= s.v0;
	s.v0 = rotl(s.v0, 32);
	s.v2 += s.v3;
	s.v3 = rotl(s.v3, 16);
	s.v3 ^= s.v2;
	s.v0 += s.v3;
	s.v3 = rotl(s.v3, 21);
	s.v3 ^= s.v0;
	s.v2 += s.v1;
	s.v1 = rotl(s.v1, 17);
	s.v1 ^= s.v2;
	s.v2 = rotl(s.v2, 32);
}

inline void compress(Sip &s, uint64_t m, int rounds)
{
	s.v3 ^= m;
	for (int i = 0; i < rounds; i++)
		sipRound(s);
	s.v0 ^= m;
}

} // namespace

uint64_t sipHash(int c, int d, uint64_t k0, uint64_t k1, uint64_t first, const char *data, size_t len)
{
	Sip s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
	      k1 ^ 0x7465646279746573ull};
	compress(s, first, c);
	uint64_t total = 8 + uint64_t(len);
	while (len >= 8) {
		uint64_t m;
		std::memcpy(&m, data, 8);
		compress(s, m, c);
		data += 8;
		len -= 8;
	}
	uint64_t last = 0;
	if (len)
		std::memcpy(&last, data, len);
	compress(s, last | total << 56, c);
	s.v2 ^= 0xff;
	for (int i = 0; i < d; i++)
		sipRound(s);
	return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint32_t hashName(uint32_t parent, const char *name, size_t len)
{
	uint64_t h = sipHash(1, 3, sip_key.k0, sip_key.k1, parent, name, len);
	return uint32_t(h ^ h >> 32);
}
