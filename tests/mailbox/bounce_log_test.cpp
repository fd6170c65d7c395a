#include "mailbox/bounce_reader.h"
#include <gtest/gtest.h>
TEST(Placeholder2, Builds) { EXPECT_TRUE(true); }
