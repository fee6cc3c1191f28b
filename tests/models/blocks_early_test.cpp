// The large blocks started from a constructor, as a preloaded library starts
// them: before the static objects of this program are set up, blocks.cpp's
// included (it is linked after this file). What the constructor allocated
// must still be known to the blocks afterwards.
#include "blocks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr size_t MiB = size_t{1} << 20;

bool started;
void *early;

__attribute__((constructor)) void start_early()
{
	started = blocks_start();
	early = malloc(2 * MiB);
}

TEST(BlocksStartedEarly, StayStartedAndKnowWhatWasAllocated)
{
	ASSERT_TRUE(started);
	ASSERT_NE(early, nullptr);
	blocks_stats s = blocks_report();
	EXPECT_EQ(s.in_use, 2 * MiB);
	EXPECT_EQ(s.fresh, 2 * MiB);
	free(early);
	EXPECT_EQ(blocks_report().in_use, 0u);
	void *again = malloc(2 * MiB);
	EXPECT_EQ(again, early);
	free(again);
}

} // namespace
