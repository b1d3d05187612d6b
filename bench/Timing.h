// SPDX-License-Identifier: MIT
// What the host benchmarks time with: a steady clock, and the median of repeated rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace Timing {

using Clock = std::chrono::steady_clock;

inline std::uint64_t Nanoseconds(Clock::duration Span) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Span).count());
}

inline std::uint64_t Median(std::vector<std::uint64_t> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

} // namespace Timing
