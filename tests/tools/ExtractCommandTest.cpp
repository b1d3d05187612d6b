// SPDX-License-Identifier: MIT
// crc32-section extract: files, section bodies (through the driver where a CRC32 section holds
// them) and volumes, held against images of the independent builder and Debian's OVMF read by
// hand; what it refuses, and that a refusal writes nothing.

#include "Edit.h"
#include "HandRead.h"
#include "ImageBuilder.h"
#include "ToolFixture.h"

namespace Crc32Tests {

namespace ib = ImageBuilder;

const std::string OuterText = "E7AC0000-0001-4000-8000-000000000001";
const std::string InnerText = "E7AC0000-0002-4000-8000-000000000002";
const std::string PlainText = "E7AC0000-000A-4000-8000-00000000000A";
const std::string GuardedText = "E7AC0000-000B-4000-8000-00000000000B";
const std::string PackedText = "E7AC0000-000C-4000-8000-00000000000C";
const std::string InnerFileText = "E7AC0000-000D-4000-8000-00000000000D";

// The UCS-2 text of a UI section's body.
ib::Bytes Ucs2(const std::string &Text) {
  ib::Bytes Out;
  for (const char Character : Text) {
    Out.insert(Out.end(), {static_cast<std::uint8_t>(Character), 0});
  }
  Out.insert(Out.end(), {0, 0});
  return Out;
}

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

class ExtractCommandTest : public SectionToolTest {
protected:
  // A volume with a plain file of two raw sections, a guarded one, and a file whose LZMA
  // section holds a volume; and a second volume of the same name.
  void SetUp() override {
    SectionToolTest::SetUp();
    Inner = ib::Volume({.Name = ib::Guid(InnerText), .Length = 8192},
                       {ib::File({.Name = ib::Guid(InnerFileText)},
                                 ib::Stream({ib::Section(ib::Raw, ib::Pattern(40, 9))}))});
    Plain = ib::File({.Name = ib::Guid(PlainText)},
                     ib::Stream({ib::UiSection("Plain"), ib::Section(ib::Raw, ib::Pattern(100, 1)),
                                 ib::Section(ib::Raw, ib::Pattern(50, 2))}));
    const ib::Bytes Guarded =
        ib::File({.Name = ib::Guid(GuardedText)},
                 ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(70, 3))})));
    const ib::Bytes TamperedFile =
        ib::File({.Name = ib::Guid(GuardedText)},
                 ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(70, 3))}), true));
    const ib::Bytes Packed = ib::File({.Name = ib::Guid(PackedText), .Type = ib::VolumeImageFile},
                                      ib::LzmaSection(ib::Section(ib::VolumeImage, Inner)));
    const ib::Bytes Outer =
        ib::Volume({.Name = ib::Guid(OuterText), .Length = 32768}, {Plain, Guarded, Packed});
    WriteFile("image.fd", Outer);
    WriteFile("tampered.fd",
              ib::Volume({.Name = ib::Guid(OuterText), .Length = 32768}, {TamperedFile}));
    WriteFile("twice.fd", ib::Concat({Outer, Outer}));
  }

  // extract with Words (a word ending in .fd names a file of the test's directory) into Output.
  std::vector<std::string> ExtractInto(const std::string &Output,
                                       const std::vector<std::string> &Words) const {
    std::vector<std::string> Arguments = {"extract"};
    for (const std::string &Word : Words) {
      Arguments.push_back(Word.ends_with(".fd") ? PathOf(Word) : Word);
    }
    Arguments.push_back(PathOf(Output));
    return Arguments;
  }

  ib::Bytes Inner;
  ib::Bytes Plain;
};

TEST_F(ExtractCommandTest, GivesFilesSectionBodiesAndVolumes) {
  ASSERT_EQ(Run({"extract", "--file", PlainText, PathOf("image.fd"), PathOf("file.ffs")}),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("file.ffs") == Plain);

  ASSERT_EQ(Run({"extract", "--file", PlainText, "--section", "ui", PathOf("image.fd"), "-"}),
            ToolSuccess);
  const std::string Body = Out.str();
  EXPECT_TRUE(ib::Bytes(Body.begin(), Body.end()) == Ucs2("Plain"));

  ASSERT_EQ(Run({"extract", "--file", PlainText, "--section", "0x19", "--all", PathOf("image.fd"),
                 PathOf("raw")}),
            ToolSuccess);
  EXPECT_TRUE(ReadFile("raw.0") == ib::Pattern(100, 1));
  EXPECT_TRUE(ReadFile("raw.1") == ib::Pattern(50, 2));
  EXPECT_FALSE(fs::exists(PathOf("raw.2")));

  // A section of a volume-image file lies in a file of its volume, which the message names.
  ASSERT_EQ(Run({"extract", "--file", PackedText, "--section", "raw", PathOf("image.fd"),
                 PathOf("inner.raw")}),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("inner.raw") == ib::Pattern(40, 9));
  EXPECT_NE(Err.str().find(" of file " + InnerFileText + ", 40 bytes\n"), std::string::npos)
      << Err.str();

  // The volume inside the LZMA section, decoded: by name, and where tree puts it.
  ASSERT_EQ(Run({"extract", "--volume", InnerText, PathOf("image.fd"), PathOf("inner.fv")}),
            ToolSuccess);
  EXPECT_TRUE(ReadFile("inner.fv") == Inner);
  ASSERT_EQ(Run({"tree", PathOf("image.fd")}), ToolSuccess);
  const std::string Tree = Out.str();
  const std::size_t Line = Tree.find("volume FFS2 " + InnerText + " at ");
  ASSERT_NE(Line, std::string::npos) << Tree;
  unsigned long long InnerAt = 0, LzmaAt = 0;
  ASSERT_EQ(std::sscanf(Tree.c_str() + Line + 49, "at 0x%llX inside the LZMA section at 0x%llX",
                        &InnerAt, &LzmaAt),
            2)
      << Tree.substr(Line, 120);
  char Location[64];
  std::snprintf(Location, sizeof(Location), "0x%llX:0x%llX", LzmaAt, InnerAt);
  ASSERT_EQ(Run({"extract", "--volume-at", Location, PathOf("image.fd"), PathOf("at.fv")}),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("at.fv") == Inner);
}

TEST_F(ExtractCommandTest, ABodyInsideACrc32SectionComesThroughTheDriver) {
  ASSERT_EQ(Run({"extract", "--file", GuardedText, "--section", "raw", PathOf("image.fd"),
                 PathOf("good.bin")}),
            ToolSuccess);
  EXPECT_TRUE(ReadFile("good.bin") == ib::Pattern(70, 3));
  EXPECT_NE(Err.str().find("match, authentication status 0x00020002: image signed\n"),
            std::string::npos)
      << Err.str();

  // A mismatch still extracts (the changed bytes), and says so in its exit status.
  ASSERT_EQ(Run({"extract", "--file", GuardedText, "--section", "raw", PathOf("tampered.fd"),
                 PathOf("bad.bin")}),
            ToolSectionRejected);
  ib::Bytes Changed = ib::Pattern(70, 3);
  const ib::Bytes Got = ReadFile("bad.bin");
  ASSERT_EQ(Got.size(), Changed.size());
  EXPECT_FALSE(Got == Changed);
  EXPECT_NE(Err.str().find("mismatch, authentication status 0x000A000A: image signed, test "
                           "failed\n"),
            std::string::npos)
      << Err.str();
}

TEST_F(ExtractCommandTest, RefusalsWriteNothing) {
  // The raw section lies in a GUID-defined section of a GUID that nothing here opens.
  ib::Bytes Unknown = ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(70, 3))}));
  constexpr std::size_t SectionGuid = 4;
  Unknown[SectionGuid] ^= 0xFF;
  WriteFile("unknown.fd", ib::Volume({.Name = ib::Guid(OuterText), .Length = 32768},
                                     {ib::File({.Name = ib::Guid(GuardedText)}, Unknown)}));
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } Cases[] = {
      {{"--file", OuterText, "image.fd"}, "no file " + OuterText + " in the image"},
      {{"--file", PlainText, "--section", "pe32", "image.fd"},
       "file " + PlainText + " (Plain) has no PE32 section"},
      {{"--file", GuardedText, "--section", "raw", "unknown.fd"},
       "file " + GuardedText +
           " has no raw section that could be read: could not be checked: the "
           "processing-required GUID-defined section FC1BCD4F-7D31-49AA-936A-A4600D9DD083 is not "
           "opened"},
      {{"--file", PlainText, "--section", "pe", "image.fd"}, "--section takes pe32, te, raw"},
      {{"--file", PlainText, "--all", "image.fd"}, "--all needs --section TYPE"},
      {{"image.fd"}, "extract takes --file GUID|NAME, --volume GUID or --volume-at"},
      {{"--volume", InnerText, "--file", PlainText, "image.fd"},
       "no file " + PlainText + " in volume " + InnerText +
           " at 0x4 inside the LZMA section at 0x1C0"},
      // One name, two files: each place is given, and the volume chooses one.
      {{"--file", PlainText, "twice.fd"},
       "2 files are named " + PlainText +
           " (they lie at 0x60, 0x8060): name the volume that "
           "holds the one wanted as well, with --volume-at"},
      {{"--volume", OuterText, "--section", "raw", "image.fd"}, "--section is for files"},
      {{"--volume", PlainText, "image.fd"}, "no volume " + PlainText + " in the image"},
      {{"--volume-at", "0x10", "image.fd"}, "no volume at 0x10"},
      {{"--volume-at", "0x10:", "image.fd"}, "--volume-at takes an offset as tree prints it"},
      // Two volumes of one name: each place is given, to choose from with --volume-at.
      {{"--volume", OuterText, "twice.fd"},
       "2 volumes are named " + OuterText + ": choose one with --volume-at (they lie at 0x0, " +
           "0x8000)"},
  };
  for (const auto &Case : Cases) {
    std::vector<std::string> Arguments = ExtractInto("out.bin", Case.Arguments);
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.bin"))) << Case.Message;
  }
  ASSERT_EQ(Run({"extract", "--volume-at", "0x8000", PathOf("twice.fd"), PathOf("out.bin")}),
            ToolSuccess);
  EXPECT_EQ(ReadFile("out.bin").size(), 32768U);
  ASSERT_EQ(Run({"extract", "--volume-at", "0x8000", "--file", PlainText, PathOf("twice.fd"),
                 PathOf("plain.ffs")}),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("plain.ffs") == Plain);
  EXPECT_NE(Err.str().find(" at 0x8060, "), std::string::npos) << Err.str();
}

// What extract could not read whole it refuses, exit 2 and nothing written, naming the problem
// and where it lies; --force writes the bytes all the same, with the problem said and exit 1.
TEST_F(ExtractCommandTest, RefusesWhatItCouldNotReadUnlessForced) {
  const ib::Bytes Image = ReadFile("image.fd");
  const FwImage::FirmwareImage Parsed = FwImage::ParseImage(Image);
  const std::uint64_t PlainAt =
      FwImage::FindFiles(Parsed.Root, *FwImage::Guid::Parse(PlainText)).at(0)->Offset;
  constexpr std::size_t VolumeChecksumField = 0x32, FileHeaderChecksumField = 16;
  ib::Bytes Cut = Image;
  Cut.resize(Image.size() / 2);
  WriteFile("cut.fd", Cut);
  ib::Bytes VolumeSum = Image;
  VolumeSum[VolumeChecksumField] ^= 0x01;
  WriteFile("volume-sum.fd", VolumeSum);
  ib::Bytes FileSum = Image;
  FileSum[PlainAt + FileHeaderChecksumField] ^= 0x01;
  WriteFile("file-sum.fd", FileSum);
  const std::string Plain = "file " + PlainText + " (Plain) at " + Hex(PlainAt);
  const std::string Volume = "volume " + OuterText + " at 0x0";
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } Cases[] = {
      {{"--volume-at", "0x0", "cut.fd"},
       "at 0x0 has a problem: volume header: FvLength 0x8000 runs past the 0x4000 bytes that "
       "remain at 0x0"},
      {{"--file", PlainText, "volume-sum.fd"},
       Plain + " lies in " + Volume + ", which has a problem: volume header checksum fails: " +
           "with Checksum 0x667E the header sums to 0xFFFF, not 0 at 0x0"},
      {{"--volume", OuterText, "file-sum.fd"},
       Volume + " holds file " + PlainText +
           " (Plain), which has a problem: file header "
           "checksum fails at " +
           Hex(PlainAt)},
      {{"--file", PlainText, "--section", "raw", "--all", "file-sum.fd"},
       "the raw section at " + Hex(PlainAt + 24 + 16) + " of file " + PlainText +
           " (Plain) lies in " + Plain + ", which has a problem: file header checksum fails at " +
           Hex(PlainAt)},
  };
  for (const auto &Case : Cases) {
    std::vector<std::string> Arguments = ExtractInto("out.bin", Case.Arguments);
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message + "; nothing written (--force writes"), std::string::npos)
        << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.bin"))) << Case.Message;
    EXPECT_FALSE(fs::exists(PathOf("out.bin.0"))) << Case.Message;

    Arguments.insert(Arguments.begin() + 1, "--force");
    EXPECT_EQ(Run(Arguments), ToolSectionRejected) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message + "; written as it is, for --force"), std::string::npos)
        << Err.str();
    EXPECT_TRUE(fs::exists(PathOf("out.bin")) || fs::exists(PathOf("out.bin.0"))) << Case.Message;
    fs::remove(PathOf("out.bin"));
    fs::remove(PathOf("out.bin.0"));
  }
  // A file that a cut volume may have held is not said to be absent from the image.
  EXPECT_EQ(Run({"extract", "--file", PlainText, PathOf("cut.fd"), PathOf("out.bin")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("no file " + PlainText + " in the image where it could be read: " +
                           "volume header: FvLength 0x8000 runs past"),
            std::string::npos)
      << Err.str();
  WriteFile("text.fd", {'h', 'e', 'l', 'l', 'o', '\n'});
  EXPECT_EQ(Run({"extract", "--file", PlainText, PathOf("text.fd"), PathOf("out.bin")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("not a firmware image: no firmware volume, FFS file or CRC32 GUIDed "
                           "section found in the 6 bytes"),
            std::string::npos)
      << Err.str();
}

// Debian's OVMF cut short: the volume the cut runs through, and a file of the volume that the cut
// leaves without its end, are refused and nothing is written.
TEST_F(ExtractCommandTest, DebianOvmfCutShortIsRefused) {
  if (!fs::exists(OvmfCode)) {
    GTEST_SKIP() << OvmfCode << " is missing: Debian package ovmf is not installed";
  }
  const ib::Bytes Whole = ReadFile(OvmfCode);
  constexpr std::size_t LastVolume = 0x348000, OnePage = 0x1000, Million = 1000000;
  ASSERT_GT(Whole.size(), LastVolume + OnePage);
  WriteFile("last-cut.fd", ib::Bytes(Whole.begin(), Whole.begin() + LastVolume + OnePage));
  WriteFile("first-cut.fd", ib::Bytes(Whole.begin(), Whole.begin() + Million));
  EXPECT_EQ(Run({"extract", "--volume-at", "0x348000", PathOf("last-cut.fd"), PathOf("out.fv")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("at 0x348000 has a problem: volume header: FvLength 0x34000 runs past "
                           "the 0x1000 bytes that remain at 0x348000; nothing written"),
            std::string::npos)
      << Err.str();
  EXPECT_EQ(Run({"extract", "--file", RamDiskDxeText, "--section", "pe32", PathOf("first-cut.fd"),
                 PathOf("out.fv")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("in the image where it could be read: volume header: FvLength "
                           "0x348000 runs past the 0xF4240 bytes that remain at 0x0"),
            std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out.fv")));
}

// Debian's OVMF: RamDiskDxe's PE32 section as read by hand; guarded, the same bytes through the
// driver; tampered after guarding, the changed bytes, with exit status 1.
TEST_F(ExtractCommandTest, RamDiskDxeOfDebianOvmfAsReadByHand) {
  if (!fs::exists(OvmfCode)) {
    GTEST_SKIP() << OvmfCode << " is missing: Debian package ovmf is not installed";
  }
  std::ifstream File(OvmfCode, std::ios::binary);
  const ib::Bytes Image((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  const ib::Bytes Decoded = DecodeFirstLzmaSection(Image);
  const std::optional<ib::Bytes> Pe32 =
      SectionBody(Decoded, FindDriverFile(Decoded, RamDiskDxeText), ib::Pe32);
  ASSERT_TRUE(Pe32.has_value());

  ASSERT_EQ(Run({"extract", "--file", RamDiskDxeText, "--section", "pe32", OvmfCode,
                 PathOf("plain.efi")}),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("plain.efi") == *Pe32);

  ASSERT_EQ(Run({"guard", "--extraction-provided", "--file", RamDiskDxeText, OvmfCode,
                 PathOf("guarded.fd")}),
            ToolSuccess);
  ASSERT_EQ(Run({"extract", "--file", RamDiskDxeText, "--section", "pe32", PathOf("guarded.fd"),
                 PathOf("guarded.efi")}),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("guarded.efi") == *Pe32);
  EXPECT_NE(Err.str().find(": match, authentication status 0x00020002"), std::string::npos)
      << Err.str();

  // One byte of the DOS stub changed inside the CRC32 section, its CRC left as it was. The
  // builder writes the LZMA section around it anew, at liblzma's fastest preset: what it decodes
  // to is what counts here, and the tool's own encoder has been through guard above.
  constexpr std::size_t DosStubByte = 0x4E;
  const FwImage::FirmwareImage Guarded = FwImage::ParseImage(ReadFile("guarded.fd"));
  const FwImage::Element &Crc32 =
      *FwImage::FindSections(
           *FwImage::FindFiles(Guarded.Root, *FwImage::Guid::Parse(RamDiskDxeText)).at(0),
           ib::GuidDefined)
           .at(0);
  const FwImage::Element &Section = *FwImage::FindSections(Crc32, ib::Pe32).at(0);
  const std::vector<const FwImage::Element *> Chain = FwImage::ChainTo(Guarded.Root, Section);
  const FwImage::Element &Lzma = **std::find_if(
      Chain.rbegin(), Chain.rend(), [](const FwImage::Element *Node) { return Node->Decoded; });
  ib::Bytes Content(Lzma.Decoded->begin(), Lzma.Decoded->end());
  Content.at(static_cast<std::size_t>(Section.Bytes.data() - Lzma.Decoded->data()) + 4 +
             DosStubByte) ^= 0x01;
  WriteFile("tampered.fd", std::get<ib::Bytes>(FwImage::RebuildWith(
                               Guarded, {{&Lzma, ib::LzmaSection(Content, {.Preset = 0})}})));
  ASSERT_EQ(Run({"extract", "--file", RamDiskDxeText, "--section", "pe32", PathOf("tampered.fd"),
                 PathOf("tampered.efi")}),
            ToolSectionRejected)
      << Err.str();
  ib::Bytes Changed = *Pe32;
  Changed.at(DosStubByte) ^= 0x01;
  EXPECT_TRUE(ReadFile("tampered.efi") == Changed);
  EXPECT_NE(Err.str().find(": mismatch, authentication status 0x000A000A"), std::string::npos)
      << Err.str();
}

} // namespace Crc32Tests
