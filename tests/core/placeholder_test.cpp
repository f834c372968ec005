/*
 * Checks that IntToHex pads 0xA to two digits, giving "0A".
 */
#include <gtest/gtest.h>
#include "mmcbench/text.h"
TEST(Text, IntToHexPads) { EXPECT_EQ(mmc::IntToHex(0xA, 2), "0A"); }
