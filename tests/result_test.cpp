/*
 * Checks that TRY unwraps a value or returns the error from the enclosing function, using small
 * digit functions that call each other.
 */
#include "platform/result.hpp"

#include <gtest/gtest.h>

namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return err("digit: {} is not a digit", c);
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  // The first bad character ends the whole sum, so "12x4" never reaches the 4.
  for (char c : s) total += TRY(parse_digit(c));
  return total;
}

Result<void> check_even(int n) {
  if (n % 2) return err("odd: {}", n);
  return {};
}

Result<int> even_sum(std::string_view s) {
  int n = TRY(sum_digits(s));
  TRY(check_even(n));
  return n;
}

TEST(Result, TryPassesValuesAndReturnsFirstError) {
  EXPECT_EQ(*even_sum("1234"), 10);
  EXPECT_EQ(even_sum("12x4").error(), "digit: x is not a digit");
  // 1 + 2 + 4 is 7, so the parity check fails.
  EXPECT_EQ(even_sum("124").error(), "odd: 7");
  EXPECT_EQ(even_sum("124").context("sum").error(), "sum: odd: 7");
}

}  // namespace
