// Decimal text of integers for failure messages, built only when a check
// fails: no streams, no locale. Used by the core and the boundary alike, so
// it includes no Python header.
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace meshway {

/// Appends `value` in decimal (a leading '-' for negative values).
template <std::integral T>
void append_decimal(std::string& out, T value) {
  static_assert(sizeof(T) <= 8, "20 digits and a sign at the most");
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace meshway
