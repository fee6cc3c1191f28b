// glimsel-matte's large blocks (models/blocks.cpp), linked into this test as
// they are into glimsel-matte: malloc and friends are the ones under test.
// Each test runs in a process of its own, so the counters start from zero.
#include "blocks.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t page = 4096;

struct Blocks : ::testing::Test {
	void SetUp() override
	{
		ASSERT_TRUE(blocks_start());
	}
};

// Bytes that went through the blocks, kept or fresh.
size_t served()
{
	blocks_stats s = blocks_report();
	return s.reused + s.fresh;
}

bool all_bytes(const void *p, size_t n, uint8_t value)
{
	auto b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i] != value)
			return false;
	return true;
}

void *filled(size_t size, uint8_t value)
{
	void *p = malloc(size);
	if (p)
		memset(p, value, size);
	return p;
}

// Whether this system moves pages as the blocks do (kernels before 5.7 do not).
bool moves_work()
{
	constexpr size_t n = 2 * page;
	void *p =
		mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return false;
	char *from = static_cast<char *>(p), *to = from + page;
	*from = 1;
	bool moved = mremap(from, page, page, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to) == to &&
		     *to == 1 && *from == 0;
	munmap(p, n);
	return moved;
}

// From here on, mremap fails with EPERM in this process, as on a system that
// cannot move pages.
bool refuse_moves()
{
	sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mremap, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(Blocks, FreedMemoryIsKeptAndServedAgainAtTheSameAddress)
{
	void *p = malloc(4 * MiB);
	ASSERT_NE(p, nullptr);
	memset(p, 0xab, 4 * MiB);
	free(p);
	void *q = malloc(4 * MiB);
	EXPECT_EQ(q, p);
	EXPECT_TRUE(all_bytes(q, 4 * MiB, 0xab)); // not given back in between
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.fresh, 4 * MiB);
	EXPECT_EQ(s.reused, 4 * MiB);
	EXPECT_EQ(s.in_use, 4 * MiB);
	free(q);
	EXPECT_EQ(blocks_report().in_use, 0u);
}

class Threshold : public Blocks, public ::testing::WithParamInterface<std::pair<size_t, size_t>> {};

TEST_P(Threshold, OnlyLargeRequestsAreServed)
{
	auto [size, counted] = GetParam();
	void *p = malloc(size);
	ASSERT_NE(p, nullptr);
	memset(p, 1, size);
	EXPECT_EQ(served(), counted);
	EXPECT_EQ(malloc_usable_size(p) >= size, true);
	free(p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Threshold,
			 ::testing::Values(std::pair{blocks_threshold - 1, size_t{0}},
					   std::pair{blocks_threshold, blocks_threshold},
					   std::pair{blocks_threshold + 1, blocks_threshold + page}),
			 [](const auto &param_info) {
				 return "bytes_" + std::to_string(param_info.param.first);
			 });

TEST_F(Blocks, TheSmallestHoleThatFitsIsTaken)
{
	void *a = malloc(4 * MiB);
	void *g1 = malloc(MiB);
	void *b = malloc(2 * MiB);
	void *g2 = malloc(MiB);
	free(a);
	free(b);
	void *c = malloc(2 * MiB);
	EXPECT_EQ(c, b);
	void *d = malloc(3 * MiB);
	EXPECT_EQ(d, a);
	void *e = malloc(MiB); // the rest of a's hole
	EXPECT_EQ(static_cast<char *>(e), static_cast<char *>(a) + 3 * MiB);
	EXPECT_EQ(blocks_report().fresh, 8 * MiB);
	for (void *p : {c, d, e, g1, g2})
		free(p);
}

TEST_F(Blocks, NeighbouringFreeMemoryIsJoined)
{
	void *a = malloc(2 * MiB);
	void *b = malloc(2 * MiB);
	void *g = malloc(MiB);
	free(b);
	free(a);
	void *c = malloc(4 * MiB);
	EXPECT_EQ(c, a);
	EXPECT_EQ(blocks_report().fresh, 5 * MiB);
	free(c);
	free(g);
}

// Where pages cannot move, kept memory is given back once what is in memory
// passes the most ever in use at once by a quarter: a 2 MiB hole is kept
// beside 8 MiB in use, not beside one page less.
class Bound : public Blocks, public ::testing::WithParamInterface<std::pair<size_t, size_t>> {};

TEST_P(Bound, KeptMemoryIsGivenBackBeyondAQuarterAboveTheMostInUse)
{
	auto [later, released] = GetParam();
	if (!refuse_moves())
		GTEST_SKIP() << "no seccomp filter here";
	void *a = malloc(2 * MiB);
	memset(a, 0x5a, 2 * MiB);
	void *g = malloc(4 * MiB);
	free(a);
	void *c = malloc(later); // too big for a's hole
	ASSERT_NE(c, nullptr);
	memset(c, 1, later);
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.released, released);
	EXPECT_EQ(s.resident, 6 * MiB + later - released);
	void *again = malloc(2 * MiB);
	EXPECT_EQ(again, a);
	EXPECT_TRUE(all_bytes(again, 2 * MiB, released ? 0 : 0x5a));
	EXPECT_EQ(blocks_report().moved, 0u);
	for (void *p : {again, g, c})
		free(p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Bound,
			 ::testing::Values(std::pair{4 * MiB, size_t{0}}, std::pair{4 * MiB - page, 2 * MiB}),
			 [](const auto &param_info) {
				 return "later_" + std::to_string(param_info.param.first);
			 });

// Where pages cannot move, the smallest kept stretch is given back first, and
// a request then goes where memory is still kept rather than into the
// released stretch it fits best.
TEST_F(Blocks, SmallestKeptIsGivenBackAndKeptMemoryIsPreferred)
{
	if (!refuse_moves())
		GTEST_SKIP() << "no seccomp filter here";
	void *a = malloc(2 * MiB);
	void *g1 = malloc(MiB);
	void *x = malloc(3 * MiB);
	void *g2 = malloc(4 * MiB);
	free(a);
	free(x);                   // in use 5 MiB, most 10 MiB: up to 12.5 MiB may stay in memory
	void *c = malloc(4 * MiB); // fresh: 14 MiB in memory
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.released, 2 * MiB);
	EXPECT_EQ(s.resident, 12 * MiB);
	void *d = malloc(2 * MiB);
	EXPECT_EQ(d, x);
	EXPECT_EQ(blocks_report().fresh, 14 * MiB);
	for (void *p : {c, d, g1, g2})
		free(p);
}

// A request that no kept stretch holds takes the kept pages of others, moved
// to its place: a's 2 MiB begin c, the rest of c is fresh, and what is in
// memory is what is in use. a's place then faults in again.
TEST_F(Blocks, KeptPagesMoveIntoARequestThatNoHoleHolds)
{
	if (!moves_work())
		GTEST_SKIP() << "this system does not move pages";
	void *a = filled(2 * MiB, 0x5a);
	void *g = malloc(4 * MiB);
	free(a);
	auto c = static_cast<char *>(malloc(4 * MiB));
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c, static_cast<char *>(g) + 4 * MiB);
	EXPECT_TRUE(all_bytes(c, 2 * MiB, 0x5a)); // moved, not copied: the same pages
	EXPECT_TRUE(all_bytes(c + 2 * MiB, 2 * MiB, 0));
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.moved, 2 * MiB);
	EXPECT_EQ(s.fresh, 8 * MiB);
	EXPECT_EQ(s.resident, 8 * MiB);
	EXPECT_EQ(s.released, 0u);
	void *again = malloc(2 * MiB);
	EXPECT_EQ(again, a);
	EXPECT_TRUE(all_bytes(again, 2 * MiB, 0));
	EXPECT_EQ(blocks_report().fresh, 10 * MiB);
	for (void *p : {again, g, static_cast<void *>(c)})
		free(p);
}

// The smallest kept stretch moves first; fresh pages come only once no kept
// stretch is left.
TEST_F(Blocks, TheSmallestKeptStretchMovesFirst)
{
	if (!moves_work())
		GTEST_SKIP() << "this system does not move pages";
	void *a = filled(MiB, 0x11);
	void *g1 = malloc(MiB);
	void *b = filled(3 * MiB, 0x22);
	void *g2 = malloc(MiB);
	free(b);
	free(a);
	auto c = static_cast<char *>(malloc(5 * MiB));
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(all_bytes(c, MiB, 0x11));
	EXPECT_TRUE(all_bytes(c + MiB, 3 * MiB, 0x22));
	EXPECT_TRUE(all_bytes(c + 4 * MiB, MiB, 0));
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.moved, 4 * MiB);
	EXPECT_EQ(s.fresh, 7 * MiB);
	EXPECT_EQ(s.resident, s.in_use);
	for (void *p : {g1, g2, static_cast<void *>(c)})
		free(p);
}

// A kept stretch that the request covers in part stays where it is for that
// part and gives its other end for the rest: w lands on x's released place
// and the first MiB of y, and takes y's last 2 MiB for x's place.
TEST_F(Blocks, AKeptStretchRunningPastARequestGivesItsOtherEnd)
{
	if (!moves_work())
		GTEST_SKIP() << "this system does not move pages";
	void *x = filled(2 * MiB, 0x44);
	auto y = static_cast<char *>(filled(4 * MiB, 0x33));
	void *g = malloc(MiB);
	free(x);
	void *z = malloc(3 * MiB); // takes x's pages: x is released
	EXPECT_EQ(blocks_report().moved, 2 * MiB);
	free(y);
	auto w = static_cast<char *>(malloc(3 * MiB));
	EXPECT_EQ(w, x);
	EXPECT_TRUE(all_bytes(w, 3 * MiB, 0x33));
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.moved, 4 * MiB);
	EXPECT_EQ(s.fresh, 8 * MiB);
	EXPECT_EQ(s.resident, 8 * MiB); // 7 in use, y's middle MiB kept
	void *mid = malloc(MiB);
	EXPECT_EQ(mid, y + MiB);
	EXPECT_TRUE(all_bytes(mid, MiB, 0x33));
	for (void *p : {mid, g, z, static_cast<void *>(w)})
		free(p);
}

// When the system refuses to move pages, the request faults in fresh ones.
TEST_F(Blocks, RefusedMovesFaultInFreshPages)
{
	if (!refuse_moves())
		GTEST_SKIP() << "no seccomp filter here";
	void *a = filled(2 * MiB, 0x5a);
	void *g = malloc(4 * MiB);
	free(a);
	auto c = static_cast<char *>(malloc(4 * MiB));
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(all_bytes(c, 4 * MiB, 0));
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.moved, 0u);
	EXPECT_EQ(s.fresh, 10 * MiB);
	EXPECT_EQ(s.resident, 10 * MiB);
	memset(c, 1, 4 * MiB); // still mapped
	for (void *p : {g, static_cast<void *>(c)})
		free(p);
}

TEST_F(Blocks, CallocClearsKeptMemory)
{
	void *p = malloc(2 * MiB);
	memset(p, 0xff, 2 * MiB);
	free(p);
	void *q = calloc(2, MiB);
	EXPECT_EQ(q, p);
	EXPECT_TRUE(all_bytes(q, 2 * MiB, 0));
	memset(q, 0xff, 2 * MiB);
	void *g = malloc(MiB);
	free(q);
	void *r = calloc(4, MiB); // after g, with q's pages moved to it
	EXPECT_EQ(blocks_report().moved, moves_work() ? 2 * MiB : 0);
	EXPECT_TRUE(all_bytes(r, 4 * MiB, 0));
	free(r);
	free(g);
	volatile size_t huge = SIZE_MAX / 2; // count * size overflows
	errno = 0;
	EXPECT_EQ(calloc(huge, 4), nullptr);
	EXPECT_EQ(errno, ENOMEM);
}

struct resize {
	size_t from, to;
	bool same_address;
};

void PrintTo(const resize &r, std::ostream *os)
{
	*os << r.from << " to " << r.to << (r.same_address ? ", same address" : "");
}

class Realloc : public Blocks, public ::testing::WithParamInterface<resize> {};

TEST_P(Realloc, ContentsArePreserved)
{
	auto [from, to, same] = GetParam();
	auto p = static_cast<uint8_t *>(malloc(from));
	ASSERT_NE(p, nullptr);
	for (size_t i = 0; i < from; i++)
		p[i] = static_cast<uint8_t>(i * 7 + 3);
	auto q = static_cast<uint8_t *>(realloc(p, to));
	ASSERT_NE(q, nullptr);
	if (same) {
		EXPECT_EQ(q, p);
	}
	size_t kept = from < to ? from : to;
	size_t wrong = 0;
	for (size_t i = 0; i < kept; i++)
		wrong += q[i] != static_cast<uint8_t>(i * 7 + 3);
	EXPECT_EQ(wrong, 0u);
	memset(q, 0, to);
	free(q);
	EXPECT_EQ(blocks_report().in_use, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Realloc,
			 ::testing::Values(resize{1000, 3 * MiB, false},        // glibc to ours
					   resize{2 * MiB, 5 * MiB, false},     // grows
					   resize{4 * MiB, 3 * MiB, true},      // shrinks a little: stays
					   resize{4 * MiB, 2 * MiB, true},      // half: stays
					   resize{4 * MiB, 2 * MiB - 1, false}, // below half: moves
					   resize{4 * MiB, 100, false}),        // back to glibc
			 [](const auto &param_info) {
				 return std::to_string(param_info.param.from) + "_to_" +
					std::to_string(param_info.param.to);
			 });

struct aligned {
	size_t alignment;
	int result;
	bool ours;
};

void PrintTo(const aligned &a, std::ostream *os)
{
	*os << "by " << a.alignment << ", result " << a.result << (a.ours ? ", ours" : "");
}

class Aligned : public Blocks, public ::testing::WithParamInterface<aligned> {};

TEST_P(Aligned, AlignedRequests)
{
	auto [alignment, result, ours] = GetParam();
	void *p = nullptr;
	ASSERT_EQ(posix_memalign(&p, alignment, 2 * MiB), result);
	if (result != 0)
		return;
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
	EXPECT_EQ(served(), ours ? 2 * MiB : 0);
	memset(p, 1, 2 * MiB);
	free(p);
	EXPECT_EQ(blocks_report().in_use, 0u);
}

INSTANTIATE_TEST_SUITE_P(Alignments, Aligned,
			 ::testing::Values(aligned{64, 0, true}, aligned{4096, 0, true},
					   aligned{8192, 0, false}, aligned{3, EINVAL, false},
					   aligned{4, EINVAL, false}),
			 [](const auto &param_info) {
				 return "by_" + std::to_string(param_info.param.alignment);
			 });

// Once the blocks can note no more runs, requests go to glibc; after that
// everything is freed and one request can take the whole space again.
TEST_F(Blocks, FullTableHandsRequestsToGlibc)
{
	std::vector<void *> blocks;
	size_t ours = 0;
	for (;;) {
		void *p = malloc(MiB); // never touched: nothing becomes resident
		ASSERT_NE(p, nullptr);
		blocks.push_back(p);
		if (served() == ours)
			break;
		ours = served();
	}
	size_t count = ours / MiB;
	EXPECT_GT(count, 1000u);
	void *more = malloc(2 * MiB);
	ASSERT_NE(more, nullptr);
	EXPECT_EQ(served(), ours);
	free(more);
	for (void *p : blocks)
		free(p);
	EXPECT_EQ(blocks_report().in_use, 0u);
	void *all = malloc(count * MiB);
	EXPECT_EQ(all, blocks[0]);
	EXPECT_EQ(served(), 2 * ours);
	free(all);
}

TEST_F(Blocks, ThreadsShareTheBlocks)
{
	std::vector<std::thread> threads;
	std::vector<int> bad(4, 0);
	for (int t = 0; t < 4; t++)
		threads.emplace_back([t, &bad] {
			for (int round = 0; round < 200; round++) {
				size_t size = (1 + static_cast<size_t>((round + t) % 4)) * MiB;
				auto p = static_cast<uint8_t *>(malloc(size));
				memset(p, t + 1, size);
				bad[static_cast<size_t>(t)] +=
					!all_bytes(p, size, static_cast<uint8_t>(t + 1));
				free(p);
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad, std::vector<int>(4, 0));
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.in_use, 0u);
	EXPECT_LE(s.resident, moves_work() ? s.most : s.most + s.most / 4);
}

} // namespace
