// SPDX-License-Identifier: MIT
// A temporary directory per test and the tool run in-process, its output captured.
#pragma once

#include "SectionTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace Crc32Tests {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own and calls the tool as a function, with string
// streams in place of the standard ones. A test writes its input with WriteFile, hands PathOf
// names to Run, then checks the returned code, Out, Err and what ReadFile finds.
class SectionToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterized tests have names such as "Packs/3"; left in, the slash would make a nested
    // directory.
    std::replace(Name.begin(), Name.end(), '/', '-');
    Directory =
        fs::temp_directory_path() / ("crc32-section-" + std::to_string(::getpid()) + "-" + Name);
    // Process ids are reused, so a run that died before TearDown may have left this directory
    // behind.
    fs::remove_all(Directory);
    fs::create_directories(Directory);
  }
  void TearDown() override { fs::remove_all(Directory); }

  std::string PathOf(const std::string &Name) const { return (Directory / Name).string(); }

  void WriteFile(const std::string &Name, const std::vector<std::uint8_t> &Content) const {
    std::ofstream(PathOf(Name), std::ios::binary)
        .write(reinterpret_cast<const char *>(Content.data()),
               static_cast<std::streamsize>(Content.size()));
  }

  std::vector<std::uint8_t> ReadFile(const std::string &Name) const {
    // Opening at the end makes tellg give the file's size.
    std::ifstream File(PathOf(Name), std::ios::binary | std::ios::ate);
    if (!File) {
      ADD_FAILURE() << "cannot read " << PathOf(Name);
      return {};
    }
    std::vector<std::uint8_t> Content(static_cast<std::size_t>(File.tellg()));
    File.seekg(0);
    File.read(reinterpret_cast<char *>(Content.data()),
              static_cast<std::streamsize>(Content.size()));
    return Content;
  }

  int Run(const std::vector<std::string> &Arguments, const std::string &Input = "") {
    std::istringstream In(Input);
    // Emptied so that a second Run in one test doesn't show the first one's output.
    Out.str("");
    Err.str("");
    return RunSectionTool(Arguments, In, Out, Err);
  }

  fs::path Directory;
  std::ostringstream Out;
  std::ostringstream Err;
};

// Text output with every run of spaces and line ends made one space, as it reads unwrapped.
inline std::string Unwrapped(const std::string &Text) {
  std::string Out;
  for (const char Character : Text) {
    const bool Blank = Character == ' ' || Character == '\n';
    if (!Blank || Out.empty() || Out.back() != ' ') {
      Out += Blank ? ' ' : Character;
    }
  }
  return Out;
}

} // namespace Crc32Tests
