// SPDX-License-Identifier: MIT
// crc32-section: the command-line front of SectionTool.

#include "SectionTool.h"

#include <csignal>
#include <iostream>

int main(int ArgumentCount, char **ArgumentValues) {
  std::ios::sync_with_stdio(false);
  // Past the file-size limit a write then fails (EFBIG), and the output's temporary file is
  // removed and the error said, where the signal would end the tool and leave the file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> Arguments(ArgumentValues + 1, ArgumentValues + ArgumentCount);
  return RunSectionTool(Arguments, std::cin, std::cout, std::cerr);
}
