// Large blocks for glimsel-matte: malloc and friends, replaced for the whole
// process. Requests of at least blocks_threshold bytes are page runs carved
// from one reserved stretch of address space; a freed run stays resident
// for the next request. A request that no freed run holds whole takes the
// pages of other freed runs, moved to its place, before it faults in new
// ones, so what is in memory stays within the most ever in use at once.
// Where the system refuses to move pages, kept runs are given back once what
// is in use plus what is kept passes that most by a quarter. Smaller requests
// go to glibc's own allocator.
//
// Each model run frees and re-obtains the same big buffers; fresh mappings
// would fault every page in again, and a heap that keeps everything in place
// fragments and holds more than the run ever uses at once.
#include "blocks.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *p);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr size_t page = 4096;
constexpr size_t reserve_bytes = size_t{64} << 30;
constexpr size_t max_segments = 4096;
// Moved pages split the mapping; once the process holds this many mappings
// (the system's usual limit is 65,530), pages are no longer moved. Counted
// every maps_check moves.
constexpr size_t most_maps = 16384;
constexpr size_t maps_check = 256;

enum segment_state : uint8_t { in_use, kept, released };

// The carved part of the reserved space, in address order, as segments that
// touch; beyond the last one the space is untouched.
struct segment {
	char *at;
	size_t size;
	segment_state state;
};

struct block_state {
	char *base = nullptr;   // null until blocks_start
	char *end = nullptr;    // of the address range kept free for us
	char *mapped = nullptr; // end of what is mapped so far, from base

	size_t count = 0;
	size_t used = 0;       // bytes in use
	size_t resident = 0;   // bytes in use or kept
	size_t most = 0;       // most bytes ever in use at once
	bool no_moves = false; // the system refused to move pages, or too many maps
	size_t moves = 0;
	segment segments[max_segments]{};
	blocks_stats stats{};
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

// Constant-initialised: malloc may be called before any constructor runs.
constinit block_state bs;

bool ours(const void *p)
{
	auto c = static_cast<const char *>(p);
	return bs.base && c >= bs.base && c < __atomic_load_n(&bs.mapped, __ATOMIC_ACQUIRE);
}

// Maps more of the range, right after what is mapped, so that at + size fits.
// Other mappings may have taken the place meanwhile: then false.
bool map_up_to(char *at, size_t size)
{
	if (at + size <= bs.mapped)
		return true;
	size_t need = static_cast<size_t>(at + size - bs.mapped);
	if (need > static_cast<size_t>(bs.end - bs.mapped))
		return false;
	void *p = mmap(bs.mapped, need, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
	if (p == MAP_FAILED)
		return false;
	if (p != bs.mapped) { // an old kernel that takes the address as a hint only
		munmap(p, need);
		return false;
	}
	__atomic_store_n(&bs.mapped, bs.mapped + need, __ATOMIC_RELEASE);
	return true;
}

char *carved_end()
{
	if (bs.count == 0)
		return bs.base;
	const segment &last = bs.segments[bs.count - 1];
	return last.at + last.size;
}

void remove_segments(size_t at, size_t n)
{
	memmove(&bs.segments[at], &bs.segments[at + n], (bs.count - at - n) * sizeof(segment));
	bs.count -= n;
}

bool insert_segment(size_t at, segment s)
{
	if (bs.count == max_segments)
		return false;
	memmove(&bs.segments[at + 1], &bs.segments[at], (bs.count - at) * sizeof(segment));
	bs.segments[at] = s;
	bs.count++;
	return true;
}

// Joins segment i with free neighbours of the same state.
void merge_around(size_t i)
{
	if (i + 1 < bs.count && bs.segments[i + 1].state == bs.segments[i].state &&
	    bs.segments[i].state != in_use) {
		bs.segments[i].size += bs.segments[i + 1].size;
		remove_segments(i + 1, 1);
	}
	if (i > 0 && bs.segments[i - 1].state == bs.segments[i].state && bs.segments[i].state != in_use) {
		bs.segments[i - 1].size += bs.segments[i].size;
		remove_segments(i, 1);
	}
}

// Bytes that a block of size bytes placed at segment first would have to fault
// in: the released ones among the segments it covers.
size_t fresh_at(size_t first, size_t size)
{
	size_t fresh = 0, covered = 0;
	for (size_t i = first; covered < size; i++) {
		const segment &s = bs.segments[i];
		size_t part = s.size < size - covered ? s.size : size - covered;
		if (s.state == released)
			fresh += part;
		covered += part;
	}
	return fresh;
}

// Where a block of size bytes goes, as the index of the first segment of a
// stretch of free segments that holds it: the stretch whose memory is most
// still in memory, then the smallest. bs.count, or the start of the free
// stretch at the end, for the untouched space after the last segment.
size_t best_hole(size_t size)
{
	size_t best = bs.count, best_fresh = SIZE_MAX, best_size = SIZE_MAX;
	for (size_t i = 0; i < bs.count;) {
		if (bs.segments[i].state == in_use) {
			i++;
			continue;
		}
		size_t j = i, hole = 0;
		while (j < bs.count && bs.segments[j].state != in_use)
			hole += bs.segments[j++].size;
		bool open_end = j == bs.count; // runs on into untouched space
		if (!open_end && hole >= size) {
			size_t fresh = fresh_at(i, size);
			if (fresh < best_fresh || (fresh == best_fresh && hole < best_size)) {
				best = i;
				best_fresh = fresh;
				best_size = hole;
			}
		}
		if (open_end && best == bs.count)
			best = i;
		i = j;
	}
	return best;
}

// Gives kept bytes back to the system, the smallest kept stretches first (the
// big ones are the costliest to fault in again), until what is in memory is
// within a quarter above the most ever in use at once. While pages move
// (fill), it never is above.
void trim_kept()
{
	size_t cap = bs.most + bs.most / 4;
	while (bs.resident > cap) {
		size_t smallest = bs.count;
		for (size_t i = 0; i < bs.count; i++)
			if (bs.segments[i].state == kept &&
			    (smallest == bs.count || bs.segments[i].size < bs.segments[smallest].size))
				smallest = i;
		if (smallest == bs.count)
			return;
		segment &s = bs.segments[smallest];
		madvise(s.at, s.size, MADV_DONTNEED);
		s.state = released;
		bs.resident -= s.size;
		bs.stats.released += s.size;
		merge_around(smallest);
	}
}

// The segment that holds p, which lies before carved_end().
size_t index_at(const char *p)
{
	size_t lo = 0, hi = bs.count;
	while (hi - lo > 1) {
		size_t mid = (lo + hi) / 2;
		if (bs.segments[mid].at <= p)
			lo = mid;
		else
			hi = mid;
	}
	return lo;
}

// Gives [at, at + size), which lies inside one segment, a state of its own.
// Needs room for two more segments.
void set_state(char *at, size_t size, segment_state state)
{
	size_t i = index_at(at);
	segment s = bs.segments[i];
	if (s.at < at) {
		bs.segments[i].size = static_cast<size_t>(at - s.at);
		insert_segment(++i, {at, static_cast<size_t>(s.at + s.size - at), s.state});
	}
	if (bs.segments[i].size > size) {
		insert_segment(i + 1, {at + size, bs.segments[i].size - size, s.state});
		bs.segments[i].size = size;
	}
	bs.segments[i].state = state;
	merge_around(i);
}

// The lines of /proc/self/maps, read without allocating; SIZE_MAX when unreadable.
size_t count_maps()
{
	int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return SIZE_MAX;
	char buffer[4096];
	size_t lines = 0;
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		for (ssize_t i = 0; i < n; i++)
			lines += buffer[i] == '\n';
	close(fd);
	return n < 0 ? SIZE_MAX : lines;
}

// The kept bytes of segment i that may move into [lo, hi): all of a segment
// outside the range, the part past hi of one that runs on past it.
size_t spare(size_t i, const char *lo, const char *hi)
{
	const segment &s = bs.segments[i];
	const char *end = s.at + s.size;
	if (s.state != kept || (s.at < lo && end > lo))
		return 0;
	if (end <= lo || s.at >= hi)
		return s.size;
	return end > hi ? static_cast<size_t>(end - hi) : 0;
}

// The kept segment with the fewest bytes to spare outside [lo, hi), of
// those that have some; bs.count when there is none.
size_t donor(const char *lo, const char *hi)
{
	size_t best = bs.count, fewest = SIZE_MAX;
	for (size_t i = 0; i < bs.count; i++) {
		size_t n = spare(i, lo, hi);
		if (n && n < fewest) {
			best = i;
			fewest = n;
		}
	}
	return best;
}

// After a refused move, [p, p + n) may have lost its mapping: maps it again,
// or, when the place was taken meanwhile, keeps it out of use for good (in
// use, but no pointer names it). False in that case.
bool keep_mapped(char *p, size_t n)
{
	if (madvise(p, n, MADV_NORMAL) == 0)
		return true;
	void *q = mmap(p, n, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
	if (q == p)
		return true;
	if (q != MAP_FAILED)
		munmap(q, n);
	set_state(p, n, in_use);
	return false;
}

// Fills the parts of [at, at + size) that are not in memory with kept pages
// moved from other free stretches, the smallest first (the page tables move,
// nothing is copied): a block that no kept stretch holds whole faults in
// nothing while freed memory is resident elsewhere, so what is in memory
// stays within the most ever in use at once. The range is mapped and may run
// past the last segment. False when part of it can no longer be used.
bool fill(char *at, size_t size)
{
	char *end = at + size;
	if (bs.no_moves)
		return true;
	char *carved = carved_end();
	if (end > carved) {
		if (!insert_segment(bs.count, {carved, static_cast<size_t>(end - carved), released}))
			return true;
		merge_around(bs.count - 1);
	}
	for (char *p = at; p < end;) {
		const segment &s = bs.segments[index_at(p)];
		char *stop = s.at + s.size < end ? s.at + s.size : end;
		if (s.state != released) {
			p = stop;
			continue;
		}
		size_t d = donor(at, end);
		if (d == bs.count || bs.count + 4 > max_segments)
			return true;
		const segment &g = bs.segments[d];
		size_t n = spare(d, at, end);
		if (static_cast<size_t>(stop - p) < n)
			n = static_cast<size_t>(stop - p);
		char *from = g.at + g.size - n; // from its end, outside the range
		if (mremap(from, n, n, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, p) != p) {
			bs.no_moves = true;
			return keep_mapped(p, static_cast<size_t>(stop - p));
		}
		set_state(from, n, released);
		set_state(p, n, kept);
		bs.stats.moved += n;
		p += n;
		if (++bs.moves % maps_check == 0 && count_maps() > most_maps)
			bs.no_moves = true;
	}
	return true;
}

// Makes segments [first, ...) cover exactly size bytes from their start as one
// segment in use; gives the bytes that were not resident.
size_t take(size_t first, size_t size)
{
	if (bs.count + 2 > max_segments) // a split and the new segment must fit
		return SIZE_MAX;
	char *at = first < bs.count ? bs.segments[first].at : carved_end();
	size_t fresh = 0, covered = 0, i = first;
	while (i < bs.count && covered < size) {
		segment &s = bs.segments[i];
		if (covered + s.size > size) { // split: the rest stays free
			size_t part = size - covered;
			segment rest = {s.at + part, s.size - part, s.state};
			s.size = part;
			if (!insert_segment(i + 1, rest))
				return SIZE_MAX;
		}
		if (bs.segments[i].state == released)
			fresh += bs.segments[i].size;
		covered += bs.segments[i].size;
		i++;
	}
	size_t beyond = size - covered; // from untouched space
	fresh += beyond;
	remove_segments(first, i - first);
	if (!insert_segment(first, {at, size, in_use}))
		return SIZE_MAX;
	return fresh;
}

// Null when the request is not ours to serve (glibc takes it).
void *carve(size_t size, bool zero)
{
	if (size < blocks_threshold || !bs.base || size > reserve_bytes / 2)
		return nullptr;
	size = (size + page - 1) & ~(page - 1);
	pthread_mutex_lock(&bs.lock);
	size_t first = best_hole(size);
	char *at = first < bs.count ? bs.segments[first].at : carved_end();
	if (!map_up_to(at, size)) {
		pthread_mutex_unlock(&bs.lock);
		return nullptr;
	}
	size_t fresh = SIZE_MAX;
	if (fill(at, size))
		fresh = take(at < carved_end() ? index_at(at) : bs.count, size);
	if (fresh == SIZE_MAX) { // no room to note another segment, or no place
		pthread_mutex_unlock(&bs.lock);
		return nullptr;
	}
	bs.used += size;
	bs.resident += fresh;
	if (bs.used > bs.most)
		bs.most = bs.used;
	bs.stats.fresh += fresh;
	bs.stats.reused += size - fresh;
	trim_kept();
	pthread_mutex_unlock(&bs.lock);
	if (zero && fresh < size)
		memset(at, 0, size);
	return at;
}

segment *find_in_use(const void *p, size_t *index)
{
	size_t lo = 0, hi = bs.count;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (bs.segments[mid].at < p)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo < bs.count && bs.segments[lo].at == p && bs.segments[lo].state == in_use) {
		*index = lo;
		return &bs.segments[lo];
	}
	return nullptr;
}

// Frees p when it is ours; false when it belongs to glibc.
bool give_back(void *p)
{
	if (!ours(p))
		return false;
	pthread_mutex_lock(&bs.lock);
	size_t i;
	if (segment *s = find_in_use(p, &i)) {
		s->state = kept;
		bs.used -= s->size;
		merge_around(i);
	}
	pthread_mutex_unlock(&bs.lock);
	return true;
}

size_t size_of(void *p)
{
	pthread_mutex_lock(&bs.lock);
	size_t i;
	segment *s = find_in_use(p, &i);
	size_t size = s ? s->size : 0;
	pthread_mutex_unlock(&bs.lock);
	return size;
}

} // namespace

// Finds a free range of address space and leaves it unmapped: only what is
// used gets mapped (so limits on the address space still hold), growing
// upwards from its start, while the system places other mappings from the top
// of free ranges down.
bool blocks_start()
{
	if (bs.base)
		return true;
	void *p = mmap(nullptr, reserve_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return false;
	munmap(p, reserve_bytes);
	bs.end = static_cast<char *>(p) + reserve_bytes;
	bs.mapped = static_cast<char *>(p);
	__atomic_store_n(&bs.base, static_cast<char *>(p), __ATOMIC_RELEASE);
	return true;
}

blocks_stats blocks_report()
{
	pthread_mutex_lock(&bs.lock);
	blocks_stats s = bs.stats;
	s.in_use = bs.used;
	s.resident = bs.resident;
	s.most = bs.most;
	pthread_mutex_unlock(&bs.lock);
	return s;
}

extern "C" {

void *malloc(size_t size) noexcept
{
	void *p = carve(size, false);
	return p ? p : __libc_malloc(size);
}

void free(void *p) noexcept
{
	if (p && !give_back(p))
		__libc_free(p);
}

void *calloc(size_t count, size_t size) noexcept
{
	size_t total;
	if (__builtin_mul_overflow(count, size, &total)) {
		errno = ENOMEM;
		return nullptr;
	}
	void *p = carve(total, true);
	return p ? p : __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) noexcept
{
	if (!p)
		return malloc(size);
	if (!ours(p)) {
		if (size < blocks_threshold)
			return __libc_realloc(p, size);
		// Growing a glibc block into a large one: copy what glibc holds.
		void *q = carve(size, false);
		if (!q)
			return __libc_realloc(p, size);
		size_t old = malloc_usable_size(p);
		memcpy(q, p, old < size ? old : size);
		__libc_free(p);
		return q;
	}
	if (size == 0) {
		free(p);
		return nullptr;
	}
	size_t old = size_of(p);
	if (size <= old && size >= old / 2)
		return p;
	void *q = malloc(size);
	if (!q)
		return nullptr;
	memcpy(q, p, old < size ? old : size);
	free(p);
	return q;
}

void *memalign(size_t alignment, size_t size) noexcept
{
	if (alignment <= page) {
		void *p = carve(size, false);
		if (p)
			return p;
	}
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
	if (alignment < sizeof(void *) || (alignment & (alignment - 1)))
		return EINVAL;
	void *p = memalign(alignment, size);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
	return memalign(alignment, size);
}

void *valloc(size_t size) noexcept
{
	return memalign(page, size);
}

void *pvalloc(size_t size) noexcept
{
	return memalign(page, (size + page - 1) & ~(page - 1));
}

size_t malloc_usable_size(void *p) noexcept
{
	if (!p)
		return 0;
	if (ours(p))
		return size_of(p);
	static auto glibc = reinterpret_cast<size_t (*)(void *)>(dlsym(RTLD_NEXT, "malloc_usable_size"));
	return glibc ? glibc(p) : 0;
}

} // extern "C"
