#include "page.h"
#include "protocol.h"
#include "snapshot.h"

#include <gtest/gtest.h>

TEST(Fields, Split)
{
	EXPECT_EQ(split_fields("1 open 2 3"), (Fields{"1", "open", "2", "3"}));
}
