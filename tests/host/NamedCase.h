// SPDX-License-Identifier: MIT
// Rows of parameterised tests carry a Name; it names them in test output too, instead of a dump
// of their bytes.
#pragma once

#include <ostream>
#include <string>

namespace Crc32Tests {

template <typename Case>
requires requires(const Case &Row) {
  Row.Name;
}
std::ostream &operator<<(std::ostream &Stream, const Case &Row) {
  return Stream << Row.Name;
}

// The test-name generator for such rows.
inline constexpr auto CaseName = [](const auto &Info) { return std::string(Info.param.Name); };

} // namespace Crc32Tests
