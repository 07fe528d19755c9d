/*
 * Tests hex digit decoding at each range edge, with is_hex_digit agreeing on every case, and
 * lower-case pair encoding of bytes.
 */
#include "castwell/os/hex.hpp"

#include <gtest/gtest.h>

namespace castwell::os {
namespace {

TEST(Hex, DigitValuesAtTheEdgesOfEachRange) {
  // Each range is probed at both ends and just outside it; -1 marks a non-digit.
  const std::pair<char, int> cases[] = {
      {'/', -1}, {'0', 0},  {'9', 9},   {':', -1}, {'@', -1}, {'A', 10},   {'F', 15},
      {'G', -1}, {'`', -1}, {'a', 10}, {'f', 15}, {'g', -1}, {'\0', -1}, {'\xB0', -1},
  };
  for (const auto& [c, value] : cases) {
    EXPECT_EQ(hex_digit_value(c), value) << static_cast<int>(c);
    EXPECT_EQ(is_hex_digit(c), value >= 0) << static_cast<int>(c);
  }
}

TEST(Hex, BytesAsLowerCaseDigitPairs) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace castwell::os
