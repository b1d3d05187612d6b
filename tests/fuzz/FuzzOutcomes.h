// SPDX-License-Identifier: MIT
// What a fuzz run reached. At its end every outcome must have been seen, or the run was too
// short or too blind to mean anything, and the run fails.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace FuzzOutcomes {

template <std::size_t Count> struct Tally {
  const char *const (&Names)[Count];
  std::size_t Reached[Count] = {};

  void Report() const {
    bool Complete = true;
    std::fprintf(stderr, "fuzz outcomes:");
    for (std::size_t Index = 0; Index < Count; Index++) {
      std::fprintf(stderr, " %s %zu%s", Names[Index], Reached[Index],
                   Index + 1 < Count ? "," : "\n");
      Complete = Complete && Reached[Index] > 0;
    }
    if (!Complete) {
      std::fprintf(stderr, "the fuzz run did not reach every outcome\n");
      std::_Exit(1);
    }
  }
};

} // namespace FuzzOutcomes
