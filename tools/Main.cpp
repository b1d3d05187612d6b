// crc32-section: the command-line front of SectionTool.

#include "SectionTool.h"

#include <iostream>

int main(int ArgumentCount, char **ArgumentValues) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> Arguments(ArgumentValues + 1, ArgumentValues + ArgumentCount);
  return RunSectionTool(Arguments, std::cin, std::cout, std::cerr);
}
