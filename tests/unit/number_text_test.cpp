/*
 * Pins down which texts count as numbers, for a signed parser that yields a long long or nothing
 * and for a row limit check that takes digits alone.
 */
#include "app/number_text.h"

#include <gtest/gtest.h>

TEST(NumberTextTest, WholeBase10Integers) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"3307", 3307}, {"+5", 5}, {"-3", -3}, {" 42", 42}, {"007", 7},
      {"3307x", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"42 ", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseBase10Integer(text), value) << text;
  // Looks at the form alone: the nines pass here although ParseBase10Integer refuses them as too
  // large.
  EXPECT_TRUE(LooksLikeBase10Integer("99999999999999999999"));
  EXPECT_FALSE(LooksLikeBase10Integer("5a"));
}

TEST(NumberTextTest, RowLimitTexts) {
  // The bound is the largest unsigned 64-bit value; one more is refused, while leading zeros do no
  // harm.
  const std::pair<const char*, bool> cases[] = {
      {"0", true}, {"10", true}, {"00000000000000000001", true}, {"18446744073709551615", true},
      {"18446744073709551616", false}, {"99999999999999999999", false}, {"", false},
      {"-1", false}, {"+1", false}, {"1e3", false}, {"1 ", false}, {"\xd9\xa1", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsRowLimitText(text), ok) << text;
}
