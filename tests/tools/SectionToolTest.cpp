// SPDX-License-Identifier: MIT
// crc32-section: what it writes, what it says, and how it exits, for good sections and bad input.

#include "SectionTool.h"
#include "NamedCase.h"
#include "SectionBuilder.h"
#include "ToolFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Crc32Tests {

// One shape of section for the round trip. The numbers go to pack as decimal option text and to
// MakeSection as fields, so both sides build from the same values.
struct RoundTripCase {
  const char *Name;
  std::size_t PayloadLength;
  // Counted from the start of the section. The header takes 28 bytes, so 28 means no gap, while 64
  // leaves 36 bytes between header and payload.
  std::uint16_t DataOffset;
  std::uint16_t Attributes;
};

class RoundTripTest : public SectionToolTest,
                      public ::testing::WithParamInterface<RoundTripCase> {};

// A packed section is byte for byte the published layout (with zlib's CRC), and the driver's
// own routine gives the payload back as signed, or overridden when asked.
TEST_P(RoundTripTest, PackIsTheLayoutAndUnpackGivesThePayloadBack) {
  const RoundTripCase &Case = GetParam();
  const Bytes Payload = PatternPayload(Case.PayloadLength);
  WriteFile("payload", Payload);

  ASSERT_EQ(Run({"pack", "--data-offset", std::to_string(Case.DataOffset), "--attributes",
                 std::to_string(Case.Attributes), PathOf("payload"), PathOf("section")}),
            ToolSuccess)
      << Err.str();
  // The length comes from the case, not from what MakeSection returns, so the size of the packed
  // file is checked independently: PaddedOffset expects 64 + 100 = 164 bytes. Filling with zeros
  // first means that whatever the reference does not cover must be zero in the file.
  Bytes Expected(Case.DataOffset + Case.PayloadLength, 0);
  const TestSection Reference =
      MakeSection(Payload, {.DataOffset = Case.DataOffset, .Attributes = Case.Attributes});
  // The reference must not be longer than Expected, because std::copy does not check the room in
  // its destination.
  std::copy(Reference.data(), Reference.data() + Reference.size(), Expected.begin());
  // The comparison sits inside EXPECT_TRUE so that a failure prints only the verdict and no
  // elements of a vector that can reach 16 MB.
  EXPECT_TRUE(ReadFile("section") == Expected);

  // Each Run starts with empty Out and Err, so the checks below see only the output of the latest
  // command. inspect puts its verdict on Out, which is why Out is the text shown on failure here.
  EXPECT_EQ(Run({"inspect", PathOf("section")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("verdict:       well-formed, CRC matches"), std::string::npos);
  // The payload is data, not sections: the section pack wrote scans clean.
  EXPECT_EQ(Run({"scan", PathOf("section")}), ToolSuccess) << Out.str();

  ASSERT_EQ(Run({"unpack", PathOf("section"), PathOf("unpacked")}), ToolSuccess) << Err.str();
  EXPECT_TRUE(ReadFile("unpacked") == Payload);
  // The status is reported on Err because Out can be the destination of the payload itself when
  // unpack is given "-". The expected status is the same for every case, including those whose
  // Attributes are 0.
  EXPECT_NE(Err.str().find("authentication status 0x00020002: image signed\n"), std::string::npos)
      << Err.str();

  // This overwrites the file from the previous unpack. Only the reported status is checked this
  // time: the override flag 0x0001 joins 0x0002 in both halves, giving 0x00030003.
  ASSERT_EQ(Run({"unpack", "--override", PathOf("section"), PathOf("unpacked")}), ToolSuccess);
  EXPECT_NE(Err.str().find("0x00030003: image signed, platform override\n"), std::string::npos)
      << Err.str();
}

// The lengths sit at the edges. Empty gives a section that is nothing but its 28-byte header, and
// Largest gives 16,777,214 bytes in all, one below the Size value 0xFFFFFF that pack refuses.
// PaddedOffset also sets all 16 attribute bits, which must survive in the header without
// disturbing the payload.
INSTANTIATE_TEST_SUITE_P(Sections, RoundTripTest,
                         ::testing::Values(RoundTripCase{"Empty", 0, 28, 0},
                                           RoundTripCase{"OneByte", 1, 28, 0},
                                           RoundTripCase{"Kilobyte", 1000, 28, 3},
                                           RoundTripCase{"PaddedOffset", 100, 64, 0xFFFF},
                                           RoundTripCase{"Largest", 16777214 - 28, 28, 1}),
                         CaseName);

// Without --attributes, a packed section asks the firmware to process it and to report its
// authentication status: a firmware that lacks the driver cannot read the payload unchecked.
TEST_F(SectionToolTest, PackedSectionsAreProcessingRequiredAndAuthStatusValidByDefault) {
  WriteFile("payload", PatternPayload(10));
  ASSERT_EQ(Run({"pack", PathOf("payload"), PathOf("section")}), ToolSuccess) << Err.str();
  // Payload(0) has to cover the section from its very first byte, header included, since it is
  // compared with the whole file. The temporary section lives until the end of this expression,
  // long enough for Bytes to be filled from it.
  EXPECT_TRUE(ReadFile("section") ==
              Bytes(MakeSection(PatternPayload(10), {.Attributes = 0x03}).Payload(0)));
  ASSERT_EQ(Run({"inspect", PathOf("section")}), ToolSuccess);
  EXPECT_NE(Out.str().find("attributes:    0x0003 (processing required, auth status valid)"),
            std::string::npos)
      << Out.str();
  // The value is given in hexadecimal here, while the round trip passes decimal, so both forms
  // must parse. 0xBFA3 splits into 0x0003, the two bits that have names, and 0xBFA0, which inspect
  // must show as one mask instead of dropping it.
  ASSERT_EQ(Run({"pack", "--attributes", "0xBFA3", PathOf("payload"), PathOf("section")}),
            ToolSuccess);
  ASSERT_EQ(Run({"inspect", PathOf("section")}), ToolSuccess);
  EXPECT_NE(Out.str().find("0xBFA3 (processing required, auth status valid, unknown bits 0xBFA0)"),
            std::string::npos)
      << Out.str();
}

TEST_F(SectionToolTest, StandardInputAndOutputStandForFiles) {
  const Bytes Payload = PatternPayload(77);
  // Built from iterators and not from a C string, so a zero byte in the payload does not cut the
  // text short.
  const std::string Text(Payload.begin(), Payload.end());
  ASSERT_EQ(Run({"pack", "-", "-"}, Text), ToolSuccess) << Err.str();
  // Copied before the next Run, which replaces the contents of Out with the unpacked payload.
  const std::string Section = Out.str();
  EXPECT_EQ(Section.size(), 28U + 77U);
  ASSERT_EQ(Run({"unpack", "-", "-"}, Section), ToolSuccess) << Err.str();
  EXPECT_EQ(Out.str(), Text);
}

TEST_F(SectionToolTest, TamperedPayloadIsWrittenAndReportedAsTestFailed) {
  WriteFile("payload", PatternPayload(100));
  ASSERT_EQ(Run({"pack", PathOf("payload"), PathOf("section")}), ToolSuccess);
  Bytes Section = ReadFile("section");
  // Byte 50 is payload byte 22, as the payload starts at 28. The header stays valid, so the CRC is
  // the only thing that can fail, and a CRC-32 catches every single-bit change.
  Section[50] ^= 0x01;
  WriteFile("section", Section);

  // A CRC mismatch gives the rejecting exit status, yet the payload is still written, as the
  // comparison with the altered bytes below shows. This differs from a malformed section, for
  // which BadInputTest expects no output file.
  EXPECT_EQ(Run({"unpack", PathOf("section"), PathOf("unpacked")}), ToolSectionRejected);
  EXPECT_NE(Err.str().find("0x000A000A: image signed, test failed\n"), std::string::npos);
  EXPECT_EQ(ReadFile("unpacked"), Bytes(Section.begin() + 28, Section.end()));
  EXPECT_EQ(Run({"inspect", PathOf("section")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("CRC does not match"), std::string::npos);
}

TEST_F(SectionToolTest, FailedCommandLeavesTheOutputAsItWas) {
  WriteFile("section", {1, 2, 3});
  // 16,777,188 bytes of payload plus the 28-byte header make 16,777,216, or 0x1000000, which no
  // longer fits in 24 bits. pack must therefore fail whatever the output path is.
  WriteFile("huge", Bytes(16777215 - 27, 0));
  EXPECT_EQ(Run({"pack", PathOf("huge"), PathOf("section")}), ToolUsageOrIoError);
  EXPECT_EQ(ReadFile("section"), Bytes({1, 2, 3}));
  // Both the payload and the output path are bad here, so only the exit status is checked and not
  // which of the two faults is named.
  EXPECT_EQ(Run({"pack", PathOf("huge"), PathOf("no-such-dir/section")}), ToolUsageOrIoError);
  // Nothing but the two inputs: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Directory), fs::directory_iterator()), 2);
}

TEST_F(SectionToolTest, OutputIntoAMissingDirectoryFailsCleanly) {
  WriteFile("payload", PatternPayload(10));
  EXPECT_EQ(Run({"pack", PathOf("payload"), PathOf("missing/section")}), ToolUsageOrIoError);
  // The whole of Err is compared, so an extra line would fail too. The path appears as it was
  // passed in, and the reason is the system's own text for the error.
  EXPECT_EQ(Err.str(), "crc32-section: cannot write '" + PathOf("missing/section") +
                           "': No such file or directory\n");
}

// What the output path names decides how it is written. The cases reach devices only through a
// link made in the test's own directory: a tool that replaced what it was given could only ever
// replace that link, never a device.
struct OutputPathCase {
  const char *Name;
  const char *LinkTarget; // "out" is a symbolic link to this; nullptr: "out" is the file
  mode_t ModeBefore;      // the file finally written exists first with this mode; 0: it does not
  int ExpectedStatus;
  const char *ExpectedFault; // after "cannot write '.../out': "; nullptr on success
};

class OutputPathTest : public SectionToolTest,
                       public ::testing::WithParamInterface<OutputPathCase> {};

// The link, if there is one, is made first and the old file second, under the name the link leads
// to. After the run the test looks at each layer separately: the message, the link itself, then
// the file at its end.
TEST_P(OutputPathTest, WritesWhatTheLinkNamesAndKeepsEveryPathAsItWas) {
  const OutputPathCase &Case = GetParam();
  const Bytes Payload = PatternPayload(500);
  WriteFile("payload", Payload);
  // In the table an absolute target is a device and a relative one lies in the test's directory.
  // Devices are left out of the content and mode checks below.
  const bool WritesAFileHere = Case.LinkTarget == nullptr || Case.LinkTarget[0] != '/';
  const std::string Written = Case.LinkTarget == nullptr ? "out" : Case.LinkTarget;
  if (Case.LinkTarget != nullptr) {
    // A link stores its target as plain text, so it can be made before the target exists, or when
    // it never will. A relative target is looked up from the directory that holds the link.
    fs::create_symlink(Case.LinkTarget, PathOf("out"));
  }
  const Bytes Before = {0xEE, 0xEE};
  if (Case.ModeBefore != 0) {
    WriteFile(Written, Before);
    // The mode is set after the file is written because a mode given at creation would be trimmed
    // by the umask.
    fs::permissions(PathOf(Written), static_cast<fs::perms>(Case.ModeBefore));
  }
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, and it must be restored before Run, or a newly created file would get
  // mode 0666 and miss the expected value.
  const mode_t Umask = ::umask(0);
  ::umask(Umask);

  const int Status = Run({"pack", PathOf("payload"), PathOf("out")});

  EXPECT_EQ(Status, Case.ExpectedStatus) << Err.str();
  if (Case.ExpectedFault != nullptr) {
    EXPECT_EQ(Err.str(),
              "crc32-section: cannot write '" + PathOf("out") + "': " + Case.ExpectedFault + "\n");
  }
  if (Case.LinkTarget != nullptr) {
    // symlink_status looks at the link and does not follow it. Following would fail for
    // LinkToItself, and elsewhere would describe the target instead of the link.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(PathOf("out"))));
    EXPECT_EQ(fs::read_symlink(PathOf("out")), Case.LinkTarget);
  }
  // A file must be there if the command succeeded or if one existed before. A failure with no
  // earlier file, such as a missing directory or a link to itself, leaves nothing to inspect.
  if (WritesAFileHere && (Case.ExpectedStatus == ToolSuccess || Case.ModeBefore != 0)) {
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(PathOf(Written))));
    const TestSection Section = MakeSection(Payload, {.Attributes = 0x03});
    const Bytes Packed(Section.data(), Section.data() + Section.size());
    EXPECT_TRUE(ReadFile(Written) == (Case.ExpectedStatus == ToolSuccess ? Packed : Before));
    // An existing file keeps its mode, so 0640 stays 0640. A new one gets the usual 0666 less the
    // umask: with a umask of 022 that is 0644.
    const mode_t Mode = Case.ModeBefore != 0 ? Case.ModeBefore : (0666 & ~Umask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(PathOf(Written)).permissions()), Mode);
  }
  // No temporary file is left beside anything.
  for (const fs::directory_entry &Entry : fs::directory_iterator(Directory)) {
    // directory_iterator does not yield "." and "..", so a leading dot can only belong to a real
    // entry. The check recognises leftovers by that dot alone, and would miss a temporary file
    // named in another way.
    EXPECT_NE(Entry.path().filename().string()[0], '.') << Entry.path();
  }
}

// /dev/full accepts being opened and fails on write, so it tests the error path after a successful
// open, while /dev/null accepts everything. DanglingLink must create the file the link names, and
// LinkIntoAMissingDirectory must not create the directory.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputPathTest,
    ::testing::Values(OutputPathCase{"LinkToDevFull", "/dev/full", 0, ToolUsageOrIoError,
                                     "No space left on device"},
                      OutputPathCase{"LinkToDevNull", "/dev/null", 0, ToolSuccess, nullptr},
                      OutputPathCase{"LinkToRegularFile", "target", 0640, ToolSuccess, nullptr},
                      OutputPathCase{"LinkIntoAMissingDirectory", "missing/target", 0,
                                     ToolUsageOrIoError, "No such file or directory"},
                      OutputPathCase{"DanglingLink", "new-target", 0, ToolSuccess, nullptr},
                      OutputPathCase{"LinkToItself", "out", 0, ToolUsageOrIoError,
                                     "Too many levels of symbolic links"},
                      OutputPathCase{"NewFile", nullptr, 0, ToolSuccess, nullptr},
                      OutputPathCase{"ExistingPrivateFile", nullptr, 0600, ToolSuccess, nullptr}),
    CaseName);

TEST_F(SectionToolTest, LinkChainsAreFollowedToTheEnd) {
  WriteFile("payload", PatternPayload(10));
  fs::create_directories(PathOf("sub"));
  // This target is relative and the next one is made with PathOf, so the chain mixes both kinds.
  // "sub/middle" is looked up from the test's directory. The second link lies in "sub", so PathOf
  // has to give an absolute path for it to reach "target" beside "out".
  fs::create_symlink("sub/middle", PathOf("out"));
  fs::create_symlink(PathOf("target"), PathOf("sub/middle"));
  ASSERT_EQ(Run({"pack", PathOf("payload"), PathOf("out")}), ToolSuccess) << Err.str();
  // 28 bytes of header and 10 of payload.
  EXPECT_EQ(ReadFile("target").size(), 38U);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(PathOf("out"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(PathOf("sub/middle"))));
}

// A reader already waits on the FIFO (opened without blocking, so that a tool that replaced the
// FIFO fails this test at once instead of hanging it); it gets every byte.
TEST_F(SectionToolTest, FifoIsWrittenInPlaceForItsReader) {
  const Bytes Payload = PatternPayload(1000);
  WriteFile("payload", Payload);
  ASSERT_EQ(::mkfifo(PathOf("out").c_str(), 0600), 0);
  // With O_NONBLOCK, opening for reading returns at once although no writer exists yet. The open
  // reader in turn lets the tool open the FIFO for writing without waiting.
  const int Reader = ::open(PathOf("out").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(Reader, 0);

  // Nothing reads until Run returns, so the whole section of 1028 bytes has to fit in the FIFO's
  // buffer. A payload beyond that capacity would leave the tool blocked in its write.
  EXPECT_EQ(Run({"pack", PathOf("payload"), PathOf("out")}), ToolSuccess) << Err.str();

  // Larger than the expected 1028 bytes, so surplus output would be received and fail the
  // comparison instead of being cut off.
  Bytes Received(4096);
  const ssize_t Got = ::read(Reader, Received.data(), Received.size());
  ::close(Reader);
  // read gives -1 on failure. Turning that into an empty result makes the comparison fail cleanly,
  // where a direct cast would ask for an enormous vector.
  Received.resize(Got > 0 ? static_cast<std::size_t>(Got) : 0);
  const TestSection Section = MakeSection(Payload, {.Attributes = 0x03});
  EXPECT_TRUE(Received == Bytes(Section.data(), Section.data() + Section.size()));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(PathOf("out"))));
}

TEST_F(SectionToolTest, DirectoryAsOutputIsAnError) {
  WriteFile("payload", PatternPayload(10));
  fs::create_directories(PathOf("out"));
  EXPECT_EQ(Run({"pack", PathOf("payload"), PathOf("out")}), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: cannot write '" + PathOf("out") + "': Is a directory\n");
  // A temporary file made inside the directory would show up here.
  EXPECT_TRUE(fs::is_empty(PathOf("out")));
}

// A write that fails half-way (here at the process's file-size limit, which binds root too)
// leaves the old file whole and no temporary file beside it.
TEST_F(SectionToolTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  // The section comes to 100,028 bytes, far over the limit of 4096 set below, so the write begins
  // and then fails part of the way through.
  WriteFile("payload", PatternPayload(100000));
  WriteFile("out", {1, 2, 3});
  ::rlimit Before = {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Before), 0);
  // Passing the limit raises SIGXFSZ, which by default ends the process. When it is ignored, the
  // write returns the error "File too large" instead, and the tool can report it.
  const auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ::rlimit Limited = Before;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without special rights.
  Limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &Limited), 0);
  // The status is kept and checked only after the limit and the handler are restored. Both apply
  // to the whole process, so a check that left the function early at this point would pass them on
  // to later tests.
  const int Status = Run({"pack", PathOf("payload"), PathOf("out")});
  ::setrlimit(RLIMIT_FSIZE, &Before);
  std::signal(SIGXFSZ, OldHandler);

  EXPECT_EQ(Status, ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: cannot write '" + PathOf("out") + "': File too large\n");
  EXPECT_EQ(ReadFile("out"), Bytes({1, 2, 3}));
  EXPECT_EQ(std::distance(fs::directory_iterator(Directory), fs::directory_iterator()), 2);
}

// One faulty call with the exact message expected. "input" and "output" are placeholders, because
// the real paths are known only once the fixture has its directory.
struct BadInputCase {
  const char *Name;
  Bytes Section; // written to the file "input"; empty writes no file
  std::vector<std::string> Arguments;
  int ExpectedStatus;
  const char *ExpectedMessage; // after "crc32-section: "; "input" becomes the file's path
};

// 28 bytes of header and 40 of payload, which gives the 68 bytes that the messages in the table
// quote.
Bytes GoodSection() {
  const TestSection Section = MakeSection(PatternPayload(40));
  return Bytes(Section.data(), Section.data() + Section.size());
}

// Takes the section by value, so each case changes its own copy. Offset must lie inside the
// section, as the index is not checked, and the stored CRC is not recomputed.
Bytes Patched(Bytes Section, std::size_t Offset, std::uint8_t Value) {
  Section[Offset] = Value;
  return Section;
}

// Cuts the section short or extends it with zero bytes. The Size field is untouched, so it still
// says 68 and disagrees with the new length.
Bytes Resized(Bytes Section, std::size_t Length) {
  Section.resize(Length);
  return Section;
}

class BadInputTest : public SectionToolTest, public ::testing::WithParamInterface<BadInputCase> {};

// Every error is one clear line and a non-zero exit.
TEST_P(BadInputTest, GetsOneLineAndANonZeroExit) {
  const BadInputCase &Case = GetParam();
  if (!Case.Section.empty()) {
    WriteFile("input", Case.Section);
  }
  std::vector<std::string> Arguments;
  for (const std::string &Word : Case.Arguments) {
    // Only a word that is exactly "input" or "output" becomes a path. Options, numbers and the "/"
    // of DirectoryAsSection go through unchanged.
    Arguments.push_back(Word == "input" || Word == "output" ? PathOf(Word) : Word);
  }
  EXPECT_EQ(Run(Arguments), Case.ExpectedStatus);
  std::string Message = Case.ExpectedMessage;
  if (const std::size_t At = Message.find("'input'"); At != std::string::npos) {
    // The 7 characters are the word and its two quotes. Only the first quoted occurrence is
    // replaced, so a message may name the file once.
    Message.replace(At, 7, "'" + PathOf("input") + "'");
  }
  EXPECT_EQ(Err.str(), "crc32-section: " + Message + "\n");
  // Holds for rejected sections as well as for usage errors: a section that cannot be parsed must
  // not leave even an empty output file.
  EXPECT_FALSE(fs::exists(PathOf("output")));
}

// Each broken section should trip a single check. ShorterThanHeader sets the low byte of Size to
// 20 and also cuts the data to 20 bytes, so the two agree and only the header length is wrong.
// OffsetPastEnd puts 69 in the data offset at byte 20, one past the end at 68. WrongGuid changes
// byte 19, the last of the GUID, which shows that all 16 bytes are compared.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadInputTest,
    ::testing::Values(
        BadInputCase{"MissingPayload",
                     {},
                     {"pack", "input", "output"},
                     ToolUsageOrIoError,
                     "cannot read 'input': No such file or directory"},
        BadInputCase{"MissingSection",
                     {},
                     {"unpack", "input", "output"},
                     ToolUsageOrIoError,
                     "cannot read 'input': No such file or directory"},
        BadInputCase{"DirectoryAsSection",
                     {},
                     {"inspect", "/"},
                     ToolUsageOrIoError,
                     "cannot read '/': it is a directory"},
        BadInputCase{"TruncatedSection",
                     Resized(GoodSection(), 60),
                     {"unpack", "input", "output"},
                     ToolSectionRejected,
                     "truncated section: its Size field says 68 bytes but the file has 60"},
        BadInputCase{"NoSizeField",
                     {0x10, 0x00},
                     {"unpack", "input", "output"},
                     ToolSectionRejected,
                     "truncated section: 2 bytes cannot hold even the Size field"},
        BadInputCase{"TrailingBytes",
                     Resized(GoodSection(), 70),
                     {"unpack", "input", "output"},
                     ToolSectionRejected,
                     "malformed section: its Size field says 68 bytes but the file has 70"},
        BadInputCase{"ShorterThanHeader",
                     Resized(Patched(GoodSection(), 0, 20), 20),
                     {"unpack", "input", "output"},
                     ToolSectionRejected,
                     "malformed section: 20 bytes is shorter than the 28-byte CRC32 GUIDed "
                     "section header"},
        BadInputCase{"WrongGuid",
                     Patched(GoodSection(), 19, 0x84),
                     {"unpack", "input", "output"},
                     ToolSectionRejected,
                     "not a CRC32 GUIDed section: its GUID is "
                     "FC1BCDB0-7D31-49AA-936A-A4600D9DD084, not "
                     "FC1BCDB0-7D31-49AA-936A-A4600D9DD083"},
        BadInputCase{"OffsetPastEnd",
                     Patched(GoodSection(), 20, 69),
                     {"unpack", "input", "output"},
                     ToolSectionRejected,
                     "malformed section: data offset 69 lies past its end at 68"},
        BadInputCase{"OffsetInsideHeader",
                     GoodSection(),
                     {"pack", "--data-offset", "27", "input", "output"},
                     ToolUsageOrIoError,
                     "--data-offset takes a number from 28 to 65535, not '27' (see --help)"},
        BadInputCase{"OffsetNotANumber",
                     GoodSection(),
                     {"pack", "--data-offset", "12x", "input", "output"},
                     ToolUsageOrIoError,
                     "--data-offset takes a number from 28 to 65535, not '12x' (see --help)"},
        BadInputCase{"AttributesTooWide",
                     GoodSection(),
                     {"pack", "--attributes", "0x10000", "input", "output"},
                     ToolUsageOrIoError,
                     "--attributes takes a number from 0 to 65535, not '0x10000' (see --help)"},
        BadInputCase{"OptionWithoutValue",
                     GoodSection(),
                     {"pack", "input", "--attributes"},
                     ToolUsageOrIoError,
                     "--attributes needs a value (see --help)"},
        BadInputCase{"UnknownOption",
                     GoodSection(),
                     {"unpack", "--force", "input", "output"},
                     ToolUsageOrIoError,
                     "unknown option '--force' for unpack (see --help)"},
        BadInputCase{"UnknownOptionsAllNamed",
                     GoodSection(),
                     {"unpack", "--force", "input", "-q", "output", "--fast", "0"},
                     ToolUsageOrIoError,
                     "unknown options '--force', '-q', '--fast' for unpack (see --help)"},
        BadInputCase{"MissingArgument",
                     GoodSection(),
                     {"unpack", "input"},
                     ToolUsageOrIoError,
                     "unpack takes SECTION PAYLOAD (see --help)"},
        BadInputCase{"UnknownCommand",
                     {},
                     {"repack"},
                     ToolUsageOrIoError,
                     "unknown command 'repack' (see --help)"},
        BadInputCase{"NoCommand", {}, {}, ToolUsageOrIoError, "no command given (see --help)"}),
    CaseName);

// A section of 16,777,215 bytes would carry the Size 0xFFFFFF, which every PI walker reads as
// the extended header form: pack refuses it, while inspect and unpack read one, as the driver does.
TEST_F(SectionToolTest, PayloadTooLargeForA24BitSizeSaysSo) {
  // 16,777,187 bytes plus the header give exactly 16,777,215, the smallest total that is refused.
  // The limit in the message follows the same way: 16,777,214 - 28 = 16,777,186.
  WriteFile("payload", Bytes(16777215 - 28, 0));
  EXPECT_EQ(Run({"pack", PathOf("payload"), PathOf("section")}), ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: payload of 16,777,187 bytes is too large: a section holds "
                       "at most 16,777,214 bytes in all (a Size of 0xFFFFFF marks the extended "
                       "header), so at most 16,777,186 bytes of payload at data offset 28\n");
  EXPECT_FALSE(fs::exists(PathOf("section")));

  const Bytes Payload = PatternPayload(16777215 - 28);
  // The section comes from MakeSection because pack, as just shown, will not produce one of this
  // size.
  const TestSection Made = MakeSection(Payload, {});
  WriteFile("section", Bytes(Made.data(), Made.data() + Made.size()));
  EXPECT_EQ(Run({"inspect", PathOf("section")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("CRC matches"), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"unpack", PathOf("section"), PathOf("unpacked")}), ToolSuccess) << Err.str();
  EXPECT_TRUE(ReadFile("unpacked") == Payload);
}

TEST_F(SectionToolTest, InspectTellsAMalformedSectionByItsExitStatus) {
  // Byte 4 is the first byte of the GUID, after three bytes of Size and one of type. The verdict
  // still goes to Out, so a script has to go by the exit status to tell a rejected section from a
  // good one.
  WriteFile("section", Patched(GoodSection(), 4, 0x00));
  EXPECT_EQ(Run({"inspect", PathOf("section")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("verdict:       not a CRC32 GUIDed section"), std::string::npos);
}

TEST_F(SectionToolTest, HelpDocumentsEveryCommandAndOptionAndVersionIsTheProjects) {
  ASSERT_EQ(Run({"--help"}), ToolSuccess);
  // A plain substring search, so it proves that each word is mentioned and nothing about the text
  // around it.
  for (const char *Word : {"pack", "inspect", "unpack", "--data-offset", "--attributes",
                           "--override", "--help", "--version", "exit status"}) {
    EXPECT_NE(Out.str().find(Word), std::string::npos) << Word;
  }
  ASSERT_EQ(Run({"--version"}), ToolSuccess);
  // Compared for equality, so nothing else may be printed with the version.
  EXPECT_EQ(Out.str(), std::string("crc32-section ") + CRC32_VERSION + "\n");
}

// Both halves of each value carry the same flags. 0x000A is 0x0002 (signed) plus 0x0008 (test
// failed), and 0x0003 is 0x0002 plus 0x0001 (override). With no flag set the text is "none", not
// an empty string.
TEST(AuthenticationStatusWords, NameEachFlag) {
  EXPECT_EQ(DescribeAuthenticationStatus(0x00020002), "image signed");
  EXPECT_EQ(DescribeAuthenticationStatus(0x000A000A), "image signed, test failed");
  EXPECT_EQ(DescribeAuthenticationStatus(0x00030003), "image signed, platform override");
  EXPECT_EQ(DescribeAuthenticationStatus(0), "none");
}

} // namespace Crc32Tests
