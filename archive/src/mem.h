// The process-wide allocator and the small growable containers built on it.
// Nothing here throws: every growth reports failure as false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// malloc and free are safe for concurrent use; the library allocates only here.
inline void *memAlloc(size_t n) { return std::malloc(n ? n : 1); }
// A request for 0 bytes becomes 1, so realloc is not asked to free the block and a null result can
// only mean failure, with the old block still valid.
inline void *memGrow(void *p, size_t n) { return std::realloc(p, n ? n : 1); }
inline void memFree(void *p) { std::free(p); }

// A growable byte string.
struct Buf {
	// len counts the bytes in use and never exceeds cap. No NUL is added: a caller that needs a C
	// string appends one itself.
	char *data = nullptr;
	size_t len = 0;
	size_t cap = 0;
};

inline bool bufReserve(Buf &b, size_t extra)
{
	if (extra <= b.cap - b.len)
		return true;
	// Keeps len + extra within SIZE_MAX / 2, so the doubling below cannot wrap.
	if (extra > SIZE_MAX / 2 - b.len)
		return false;
	size_t cap = b.cap ? b.cap : 64;
	// With cap 64, len 60 and extra 100 the free room goes 4, 68, 196, so cap ends at 256.
	while (cap - b.len < extra)
		cap *= 2;
	auto *p = static_cast<char *>(memGrow(b.data, cap));
	if (!p)
		return false;
	b.data = p;
	b.cap = cap;
	return true;
}

inline bool bufAppend(Buf &b, const void *src, size_t n)
{
	if (!bufReserve(b, n))
		return false;
	// With n of 0 both pointers may be null, which memcpy does not allow.
	if (n)
		std::memcpy(b.data + b.len, src, n);
	b.len += n;
	return true;
}

inline bool bufPut(Buf &b, char c)
{
	if (b.len == b.cap && !bufReserve(b, 1))
		return false;
	b.data[b.len++] = c;
	return true;
}

inline bool bufPuts(Buf &b, const char *s) { return bufAppend(b, s, std::strlen(s)); }

inline void bufFree(Buf &b)
{
	memFree(b.data);
	b = Buf{};
}

// A growable array of plain values.
template <class T> struct Vec {
	static_assert(std::is_trivially_copyable_v<T>);
	T *data = nullptr;
	size_t len = 0;
	size_t cap = 0;
	T &operator[](size_t i) { return data[i]; }
	const T &operator[](size_t i) const { return data[i]; }
};

// Raises the capacity to exactly count, without doubling; len stays as it is.
template <class T> bool vecReserve(Vec<T> &v, size_t count)
{
	if (count <= v.cap)
		return true;
	if (count > SIZE_MAX / sizeof(T))
		return false;
	auto *p = static_cast<T *>(memGrow(v.data, count * sizeof(T)));
	if (!p)
		return false;
	v.data = p;
	v.cap = count;
	return true;
}

template <class T> bool vecPush(Vec<T> &v, const T &item)
{
	if (v.len == v.cap && !vecReserve(v, v.cap ? v.cap * 2 : 16))
		return false;
	v.data[v.len++] = item;
	return true;
}

template <class T> void vecFree(Vec<T> &v)
{
	memFree(v.data);
	v = Vec<T>{};
}

// The name index relies on the zero fill, since 0 marks an empty slot.
inline void *memAllocZero(size_t count, size_t size) { return std::calloc(count ? count : 1, size); }
