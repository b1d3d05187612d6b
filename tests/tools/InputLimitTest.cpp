// SPDX-License-Identifier: MIT
// Inputs are bounded: one limit of 1 GiB for every command, taken from the size before anything
// is read where the size is known (a regular file) and while reading where it is not (a
// character device, a pipe); and running out of memory is an error, never an abort. For that the
// tool runs without the sanitizers in a child process whose address space is limited: the
// build's own tool, or in a sanitized build, whose tool cannot start under such a limit, the one
// that the environment variable CRC32_UNSANITIZED_TOOL names (scripts/test names the packaged
// one). Without either, those tests are skipped with the reason. Devices are only ever read.

#include "ImageBuilder.h"
#include "ToolFixture.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Crc32Tests {

namespace ib = ImageBuilder;

const std::string PastTheLimit = "more than the 1 GiB (1,073,741,824 bytes) that an input may have";
const std::string OutOfMemory = "out of memory: the input needs more than this process may "
                                "allocate";
constexpr std::uint64_t MiB = 1 << 20;

struct Outcome {
  int Status; // the exit status, or 128 and the signal that ended the process
  std::string Err;
};

// The tool run under the limits: this build's own where it is not sanitized (the build names
// it), else the one the environment names, else none.
std::string UnsanitizedTool() {
  const std::string Built = CRC32_UNSANITIZED_TOOL;
  if (!Built.empty()) {
    return Built;
  }
  const char *Named = std::getenv("CRC32_UNSANITIZED_TOOL");
  return Named != nullptr ? Named : "";
}

class InputLimitTest : public SectionToolTest {
protected:
  // A sparse file: it takes no disk space, and reading it would take its size in memory.
  std::string SparseFile(const std::string &Name, std::uint64_t Size) const {
    const std::string Path = PathOf(Name);
    std::ofstream(Path).close();
    fs::resize_file(Path, Size);
    return Path;
  }
};

// The tests that run the unsanitized tool under limits.
class InputLimitUnsanitizedTest : public InputLimitTest {
protected:
  void SetUp() override {
    InputLimitTest::SetUp();
    if (Tool.empty()) {
      GTEST_SKIP() << "not run: this build's tool runs under the sanitizers, which cannot start "
                      "under an address-space limit, and CRC32_UNSANITIZED_TOOL names no "
                      "unsanitized crc32-section to run instead";
    }
  }

  // The unsanitized tool with at most AddressSpace bytes of address space and files of at most
  // FileSize bytes, its standard input read from Input and its output in a file of the test's
  // directory.
  Outcome RunLimited(const std::vector<std::string> &Arguments, std::uint64_t AddressSpace,
                     const std::string &Input = "/dev/null",
                     rlim_t FileSize = RLIM_INFINITY) const {
    std::vector<std::string> Words = {Tool};
    Words.insert(Words.end(), Arguments.begin(), Arguments.end());
    std::vector<char *> Argv;
    for (std::string &Word : Words) {
      Argv.push_back(Word.data());
    }
    Argv.push_back(nullptr);
    const std::string OutPath = PathOf("stdout");
    int ErrPipe[2];
    if (::pipe(ErrPipe) != 0) {
      ADD_FAILURE() << "pipe";
      return {-1, ""};
    }
    const pid_t Child = ::fork();
    if (Child == 0) {
      const rlimit Limit{AddressSpace, AddressSpace};
      ::setrlimit(RLIMIT_AS, &Limit);
      const rlimit FileLimit{FileSize, FileSize};
      ::setrlimit(RLIMIT_FSIZE, &FileLimit);
      ::dup2(::open(Input.c_str(), O_RDONLY), STDIN_FILENO);
      ::dup2(::open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      ::dup2(ErrPipe[1], STDERR_FILENO);
      ::close(ErrPipe[0]);
      ::execv(Argv[0], Argv.data());
      ::_exit(127);
    }
    ::close(ErrPipe[1]);
    std::string Err;
    char Buffer[4096];
    for (ssize_t Got; (Got = ::read(ErrPipe[0], Buffer, sizeof Buffer)) > 0;) {
      Err.append(Buffer, static_cast<std::size_t>(Got));
    }
    ::close(ErrPipe[0]);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status), Err};
  }

  const std::string Tool = UnsanitizedTool();
};

// Refused from its size alone, before anything is read, by every command that reads an image.
TEST_F(InputLimitTest, AFileOverTheLimitIsRefusedFromItsSizeByEveryCommand) {
  const std::string JustOver = SparseFile("just-over.fd", (1ULL << 30) + 1);
  const std::string Output = PathOf("out");
  const std::vector<std::vector<std::string>> Commands = {
      {"scan", JustOver},
      {"tree", JustOver},
      {"inspect", JustOver},
      {"unpack", JustOver, Output},
      {"guard", "--file", "28A03FF4-12B3-4305-A417-BB1A4F94081E", JustOver, Output},
      {"ffs", "--type", "freeform", "--name", "28A03FF4-12B3-4305-A417-BB1A4F94081E", JustOver,
       Output}};
  for (const std::vector<std::string> &Command : Commands) {
    EXPECT_EQ(Run(Command), ToolUsageOrIoError) << Command[0];
    EXPECT_EQ(Err.str(), "crc32-section: cannot read '" + JustOver +
                             "': it is 1,073,741,825 bytes, " + PastTheLimit + "\n")
        << Command[0];
    EXPECT_FALSE(fs::exists(Output)) << Command[0];
  }
}

// Nothing is read: 256 MiB of address space are enough to say so of a 3 GiB file.
TEST_F(InputLimitUnsanitizedTest, AFileOverTheLimitIsRefusedWithoutReadingIt) {
  const std::string Large = SparseFile("large.fd", 3ULL << 30);
  const Outcome Limited = RunLimited({"scan", Large}, 256 * MiB);
  EXPECT_EQ(Limited.Status, ToolUsageOrIoError);
  EXPECT_EQ(Limited.Err, "crc32-section: cannot read '" + Large + "': it is 3,221,225,472 bytes, " +
                             PastTheLimit + "\n");
}

// A character device has no size: it is read up to the limit and refused at the byte past it.
TEST_F(InputLimitUnsanitizedTest, ADeviceWithoutASizeIsReadUpToTheLimitAndNoFurther) {
  const Outcome Device = RunLimited({"scan", "/dev/zero"}, 3ULL << 30);
  EXPECT_EQ(Device.Status, ToolUsageOrIoError);
  EXPECT_EQ(Device.Err, "crc32-section: cannot read '/dev/zero': it holds " + PastTheLimit + "\n");
}

// Out of address space while reading, and while decoding an LZMA section that expands to more
// than the process may hold: a message and exit 2, where an uncaught std::bad_alloc aborted.
TEST_F(InputLimitUnsanitizedTest, RunningOutOfMemoryIsAnErrorAndNeverAnAbort) {
  const struct {
    std::vector<std::string> Arguments;
    std::string Input;
    std::string Message;
  } Cases[] = {
      {{"scan", "/dev/zero"}, "/dev/null", "cannot scan '/dev/zero': " + OutOfMemory},
      {{"tree", "-"}, "/dev/zero", OutOfMemory},
      {{"inspect", "-"}, "/dev/zero", OutOfMemory},
  };
  for (const auto &[Arguments, Input, Message] : Cases) {
    const Outcome Limited = RunLimited(Arguments, 256 * MiB, Input);
    EXPECT_EQ(Limited.Status, ToolUsageOrIoError) << Arguments[0] << " " << Arguments[1];
    EXPECT_EQ(Limited.Err, "crc32-section: " + Message + "\n");
  }

  const ib::Bytes Expanding =
      ib::Volume({.Length = 1 * MiB},
                 {ib::File({}, ib::LzmaSection(ib::Section(ib::Raw, ib::Bytes(200 * MiB, 0))))});
  WriteFile("expanding.fd", Expanding);
  const Outcome Decoding = RunLimited({"scan", PathOf("expanding.fd")}, 256 * MiB);
  EXPECT_EQ(Decoding.Status, ToolUsageOrIoError);
  EXPECT_EQ(Decoding.Err,
            "crc32-section: cannot scan '" + PathOf("expanding.fd") + "': " + OutOfMemory + "\n");
  // With room enough, the same image scans.
  EXPECT_EQ(RunLimited({"scan", PathOf("expanding.fd")}, 2048 * MiB).Status, ToolSuccess);
}

// An output past the process's file-size limit: an error, and neither the output nor its
// temporary file is left, where the signal ended the tool and left the temporary file.
TEST_F(InputLimitUnsanitizedTest, AnOutputPastTheFileSizeLimitIsAnErrorAndLeavesNothing) {
  WriteFile("payload", std::vector<std::uint8_t>(2 * MiB, 0x5A));
  const std::string Section = PathOf("section");
  const Outcome Limited =
      RunLimited({"pack", PathOf("payload"), Section}, 3ULL << 30, "/dev/null", 1 * MiB);
  EXPECT_EQ(Limited.Status, ToolUsageOrIoError);
  EXPECT_EQ(Limited.Err,
            "crc32-section: cannot write '" + Section + "': " + std::strerror(EFBIG) + "\n");
  for (const fs::directory_entry &Entry : fs::directory_iterator(fs::path(Section).parent_path())) {
    EXPECT_EQ(Entry.path().filename().string().find("section"), std::string::npos) << Entry.path();
  }
}

} // namespace Crc32Tests
