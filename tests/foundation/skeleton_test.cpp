#include <gtest/gtest.h>
#include "tests/support/temp_dir.h"
TEST(Skeleton, TempHome) { brevanto::test::TempHome h; EXPECT_TRUE(std::filesystem::exists(h.path())); }
