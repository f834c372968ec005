/*
 * Checks a constant sum, which passes once GoogleTest builds, links and runs.
 */
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { EXPECT_EQ(1 + 1, 2); }
