// SPDX-License-Identifier: MIT
// crc32-section on a flash image with a flash descriptor: its regions in tree and scan, extract
// --region, and an edit in the BIOS region that leaves every other region as it was.

#include "ImageBuilder.h"
#include "ToolFixture.h"

#include <nlohmann/json.hpp>

namespace Crc32Tests {

namespace ib = ImageBuilder;
using Json = nlohmann::json;

const std::string BiosVolumeText = "F1A50000-0001-4000-8000-000000000001";
const std::string BiosGuardedText = "F1A50000-0002-4000-8000-000000000002";
const std::string DriverText = "2E7B3331-6FB5-4982-8E07-6E1EA48D63DD"; // the driver's own file
// The BIOS region takes the upper 1 MiB of the 2 MiB image and the other regions lie below it, so
// a comparison of the bytes before BiosBase covers all of them at once.
constexpr std::size_t BiosBase = 0x100000, FlashSize = 0x200000;

// Each test starts from a fresh flash.fd with four regions, and Flash keeps the same bytes in
// memory. Tests either run the tool on flash.fd and hold the output against slices of Flash, or
// change a copy of Flash and write it under another name, so Flash itself has to stay as SetUp
// built it.
class FlashDescriptorTest : public SectionToolTest {
protected:
  void SetUp() override {
    SectionToolTest::SetUp();
    // The volume is 0x10000 bytes, far less than the 1 MiB region it opens, which leaves room for
    // a later test to place data and a second volume behind it. It carries the driver's own file,
    // and the guard runs below pass no --extraction-provided.
    const ib::Bytes Volume =
        ib::Volume({.Name = ib::Guid(BiosVolumeText), .Length = 0x10000},
                   {ib::File({.Name = ib::Guid(DriverText), .Type = ib::DriverFile},
                             ib::Section(ib::Pe32, ib::PeImage(0x8664))),
                    ib::File({.Name = ib::Guid(BiosGuardedText), .Type = ib::DriverFile},
                             ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664)),
                                         ib::UiSection("Guarded")}))});
    // Each entry is a region's number, its base, its limit and its content. The limit is the last
    // byte of the region, not the one after it: GbE from 0x80000 to 0x81FFF holds 0x2000 bytes.
    // Regions 2 and 3 lie below region 1, so number order and address order differ. Nothing claims
    // 0x82000 to 0xFFFFF, the gap that tree shows as padding.
    Flash = ib::FlashImage(FlashSize, {{0, 0x0, 0xFFF, {}},
                                       {2, 0x1000, 0x7FFFF, ib::Pattern(0x7F000, 7)},
                                       {3, 0x80000, 0x81FFF, ib::Pattern(0x2000, 9)},
                                       {1, BiosBase, FlashSize - 1, Volume}});
    WriteFile("flash.fd", Flash);
  }

  // The bytes of flash.fd as written, the reference for what an edit must leave alone.
  ib::Bytes Flash;
};

TEST_F(FlashDescriptorTest, ScanAndTreeNameTheRegionsAndWalkOnlyTheBiosRegion) {
  ASSERT_EQ(Run({"scan", PathOf("flash.fd")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("walked 1 volume, 2 files"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("0 problems"), std::string::npos) << Out.str();

  ASSERT_EQ(Run({"tree", PathOf("flash.fd")}), ToolSuccess) << Out.str();
  // The newlines at both ends make a region or padding line match only as a whole line with its
  // exact indent: two spaces for a child of the image, four for the volume inside a region. The
  // volume's line is matched by its beginning alone. The padding starts one past GbE's limit,
  // 0x81FFF + 1 = 0x82000, and runs to the BIOS base: 0x100000 - 0x82000 = 0x7E000.
  for (const char *Line :
       {"\n  region 0 descriptor base 0x0 limit 0xFFF size 0x1000\n",
        "\n  region 2 ME base 0x1000 limit 0x7FFFF size 0x7F000\n",
        "\n  region 3 GbE base 0x80000 limit 0x81FFF size 0x2000\n",
        "\n  padding at 0x82000 size 0x7E000\n",
        "\n  region 1 BIOS base 0x100000 limit 0x1FFFFF size 0x100000\n", "\n    volume FFS2 "}) {
    EXPECT_NE(Out.str().find(Line), std::string::npos) << Line << "\n" << Out.str();
  }
  ASSERT_EQ(Run({"tree", "--json", PathOf("flash.fd")}), ToolSuccess);
  // The children come in address order, and the BIOS region reaches the end of the image, so it is
  // the last one although its number is 1.
  const Json Bios = Json::parse(Out.str())["tree"]["children"].back();
  EXPECT_EQ(Bios["kind"], "region");
  // In JSON the base and limit are numbers rather than hexadecimal text, and the limit is again
  // the last byte, 0x1FFFFF.
  EXPECT_EQ(Bios["region"],
            Json({{"number", 1}, {"name", "BIOS"}, {"base", BiosBase}, {"limit", FlashSize - 1}}));
  EXPECT_EQ(Bios["children"][0]["kind"], "volume");
}

TEST_F(FlashDescriptorTest, ExtractWritesOneRegionByNameOrNumber) {
  // Names are taken in either case and a number does as well. Size is limit - base + 1, so ME
  // gives 0x7FFFF - 0x1000 + 1 = 0x7F000.
  const struct {
    const char *Region;
    std::size_t Base, Size;
  } Cases[] = {{"me", 0x1000, 0x7F000},
               {"GbE", 0x80000, 0x2000},
               {"1", BiosBase, 0x100000},
               {"descriptor", 0, 0x1000}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Region);
    ASSERT_EQ(Run({"extract", "--region", Case.Region, PathOf("flash.fd"), PathOf("region.bin")}),
              ToolSuccess)
        << Err.str();
    // region.bin is reused by every case, but the four sizes differ, so a file left over from the
    // case before could not pass this comparison.
    EXPECT_TRUE(ReadFile("region.bin") ==
                ib::Bytes(Flash.begin() + Case.Base, Flash.begin() + Case.Base + Case.Size));
  }
  // Region 4 is not among those SetUp places, so its register holds the unused mark. In a register
  // the low half is the base and the high half the limit: 0x7FFF is base 0x7FFF with limit 0.
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } Refusals[] = {
      {{"--region", "4", PathOf("flash.fd")},
       "region 4 (PDR) is unused: the flash descriptor's FLREG4 reads 0x7FFF (a base of 0x7FFF "
       "marks it unused)"},
      {{"--region", "bios2", PathOf("flash.fd")},
       "--region takes descriptor, bios, me, gbe, pdr or a number from 0 to 15, not 'bios2'"},
      {{"--region", "me", "--file", BiosGuardedText, PathOf("flash.fd")},
       "--region takes the region alone"},
  };
  for (const auto &Case : Refusals) {
    std::vector<std::string> Arguments = {"extract"};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    // The output path comes last, after the image that each case already names.
    Arguments.push_back(PathOf("out.bin"));
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.bin")));
  }
  // A bare volume is a readable image but has no descriptor, so there is no region to look up,
  // whatever its name.
  WriteFile("plain.fd", ib::Volume({}, {}));
  EXPECT_EQ(Run({"extract", "--region", "bios", PathOf("plain.fd"), PathOf("out.bin")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("the image has no flash descriptor"), std::string::npos) << Err.str();
}

TEST_F(FlashDescriptorTest, AnEditInTheBiosRegionKeepsEveryOtherRegionByteForByte) {
  ASSERT_EQ(Run({"guard", "--file", BiosGuardedText, PathOf("flash.fd"), PathOf("guarded.fd")}),
            ToolSuccess)
      << Err.str();
  const ib::Bytes Guarded = ReadFile("guarded.fd");
  // This has to hold before the comparisons below: std::equal is given only the start of Guarded,
  // and would read past its end if it were shorter than Flash.
  ASSERT_EQ(Guarded.size(), Flash.size());
  EXPECT_TRUE(std::equal(Flash.begin(), Flash.begin() + BiosBase, Guarded.begin()));
  // The BIOS region must differ, or the comparison before it would also pass for a guard that
  // changed nothing.
  EXPECT_FALSE(std::equal(Flash.begin() + BiosBase, Flash.end(), Guarded.begin() + BiosBase));
  ASSERT_EQ(Run({"scan", PathOf("guarded.fd")}), ToolSuccess) << Out.str();
  EXPECT_NE(Out.str().find("1 CRC32 GUIDed section, 0 problems"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("place:          region 1 (BIOS) > volume " + BiosVolumeText),
            std::string::npos)
      << Out.str();
  ASSERT_EQ(Run({"unguard", "--file", BiosGuardedText, PathOf("guarded.fd"), PathOf("back.fd")}),
            ToolSuccess)
      << Err.str();
  // Guard followed by unguard gives back the whole image, the BIOS region included, not just a
  // volume with the same files.
  EXPECT_TRUE(ReadFile("back.fd") == Flash);
}

// A region that the descriptor leaves unused is said to be so, by its register, as older
// descriptors write it (base and limit 0x7FFF, where the others are all read as in newer ones),
// by a base above its limit, or where the region section ends before its register; one placed
// where it cannot be is a problem that scan lists.
TEST_F(FlashDescriptorTest, ExtractOfARegionNotInTheImageSaysWhy) {
  // The region registers start at 0x40, four bytes each in order of region number, so region 3 is
  // at 0x4C and region 4 at 0x50. The byte at 0x18 places the master section, in units of 16
  // bytes.
  constexpr std::size_t RegionSection = 0x40, MasterSectionMap = 0x18;
  // Regions 3 and 4 are left out of the list, so both registers get the older unused value,
  // 0x7FFF7FFF. Region 4 keeps it for its case, while region 3 is overwritten next.
  ib::Bytes Old = ib::FlashImage(FlashSize,
                                 {{0, 0x0, 0xFFF, {}},
                                  {2, 0x1000, 0x7FFFF, ib::Pattern(0x7F000, 7)},
                                  {1, BiosBase, FlashSize - 1, ib::Volume({}, {})}},
                                 ib::OldUnusedRegion);
  // Registers are little-endian, so the bytes 05 00 04 00 read 0x00040005: base 5 in the low half,
  // limit 4 in the high half. The message prints this as 0x40005.
  Old[RegionSection + 4 * 3] = 0x05; // GbE: base 5, limit 4
  Old[RegionSection + 4 * 3 + 1] = 0x00;
  Old[RegionSection + 4 * 3 + 2] = 0x04;
  Old[RegionSection + 4 * 3 + 3] = 0x00;
  WriteFile("old.fd", Old);
  // Unused regions are no problem to scan, whichever way the descriptor marks them.
  ASSERT_EQ(Run({"scan", PathOf("old.fd")}), ToolSuccess) << Out.str();
  ib::Bytes Short = Flash;
  // The region section ends where the master section begins: (0x50 - 0x40) / 4 = 4 registers, for
  // regions 0 to 3. Region 9 therefore has no register to quote, and the message gives the count
  // instead.
  Short[MasterSectionMap] = 0x05; // the master section at 0x50: four region registers
  WriteFile("short.fd", Short);
  ib::Bytes Past = Flash;
  // Base and limit count 4 KiB blocks. The register reads 0x04000400, so both are 0x400 and the
  // region is the single block from 0x400000 to 0x400FFF, the range that scan names below.
  Past[RegionSection + 4 * 4 + 0] = 0x00; // PDR: base 0x400, past the 2 MiB image
  Past[RegionSection + 4 * 4 + 1] = 0x04;
  Past[RegionSection + 4 * 4 + 2] = 0x00;
  Past[RegionSection + 4 * 4 + 3] = 0x04;
  WriteFile("past.fd", Past);
  const struct {
    const char *Image, *Region;
    std::string Message;
  } Cases[] = {
      {"old.fd", "pdr",
       "region 4 (PDR) is unused: the flash descriptor's FLREG4 reads 0x7FFF7FFF (a base of "
       "0x7FFF marks it unused)"},
      {"old.fd", "gbe",
       "region 3 (GbE) is unused: the flash descriptor's FLREG3 reads 0x40005 (its base 0x5 "
       "lies above its limit 0x4)"},
      {"short.fd", "9",
       "region 9 is unused: the flash descriptor's region section holds 4 region registers, "
       "none for it"},
      {"past.fd", "pdr",
       "region 4 (PDR) is not in the image: the flash descriptor places it where it cannot be "
       "(scan says why)"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Message);
    EXPECT_EQ(Run({"extract", "--region", Case.Region, PathOf(Case.Image), PathOf("out.bin")}),
              ToolUsageOrIoError);
    // The whole error output is compared, not a part of it, so a further line or a changed prefix
    // fails here.
    EXPECT_EQ(Err.str(), "crc32-section: " + Case.Message + "\n");
    EXPECT_FALSE(fs::exists(PathOf("out.bin")));
  }
  // extract only points to scan for this region; scan gives the range and the reason, and reports
  // it through its exit status.
  EXPECT_EQ(Run({"scan", PathOf("past.fd")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("region 4 (PDR, 0x400000 to 0x400FFF) starts past the end"),
            std::string::npos)
      << Out.str();
}

// inspect of a flash image says what it is, as of a volume image, where it read section fields
// out of the descriptor's bytes.
TEST_F(FlashDescriptorTest, InspectSaysItIsAFlashImage) {
  ASSERT_EQ(Run({"inspect", PathOf("flash.fd")}), ToolSectionRejected);
  // The count is of the regions in use, the four that SetUp places, and not of the registers the
  // descriptor has room for.
  EXPECT_EQ(Out.str(), "file:          " + std::to_string(FlashSize) +
                           " bytes\nverdict:       a flash image with a flash descriptor (4 "
                           "regions, 1 volume in its BIOS region), not a section: scan and tree "
                           "read it\n");
}

// 4 KiB of data between two volumes of the BIOS region may be a volume whose header is damaged:
// every edit refuses the image, naming the bytes and --allow-unopened; with the option, an edit
// of the other volume keeps those bytes, and everything before that volume, byte for byte.
TEST_F(FlashDescriptorTest, DataBetweenVolumesIsKeptByEveryEditThatAllowUnopenedLets) {
  const std::string OtherVolumeText = "F1A50000-0003-4000-8000-000000000003";
  const std::string PlainText = "F1A50000-0004-4000-8000-000000000004";
  const std::string GuardedText = "F1A50000-0005-4000-8000-000000000005";
  // The first volume ends at 0x110000, where the data begins, and the second volume follows at
  // 0x111000. It ends at 0x121000, well inside the BIOS region, so both can be copied over Flash
  // without moving anything or changing the size.
  const std::size_t DataAt = BiosBase + 0x10000, OtherAt = DataAt + 0x1000;
  const ib::Bytes Other = ib::Volume(
      {.Name = ib::Guid(OtherVolumeText), .Length = 0x10000},
      {ib::File({.Name = ib::Guid(PlainText)}, ib::Section(ib::Raw, ib::Pattern(300, 3))),
       ib::File({.Name = ib::Guid(GuardedText)},
                ib::Crc32Section(ib::Section(ib::Raw, ib::Pattern(400, 4))))});
  ib::Bytes Image = Flash;
  const ib::Bytes Data = ib::Pattern(0x1000, 5);
  std::copy(Data.begin(), Data.end(), Image.begin() + DataAt);
  std::copy(Other.begin(), Other.end(), Image.begin() + OtherAt);
  WriteFile("between.fd", Image);
  WriteFile("new.ffs", ib::File({.Name = ib::Guid("F1A50000-0006-4000-8000-000000000006")},
                                ib::Section(ib::Raw, ib::Pattern(200, 6))));
  WriteFile("body.bin", ib::Pattern(500, 7));

  const std::string In = PathOf("between.fd"), Output = PathOf("out.fd");
  // Each edit works on the second volume, so the first volume and the data before OtherAt have no
  // reason to change. insert takes its new files after the output path, unlike the other edits,
  // which end with it.
  const std::vector<std::vector<std::string>> Edits = {
      {"guard", "--file", PlainText, In, Output},
      {"unguard", "--file", GuardedText, In, Output},
      {"remove", "--file", PlainText, In, Output},
      {"replace", "--file", PlainText, "--section", "raw", "--with", PathOf("body.bin"), In,
       Output},
      {"insert", "--volume", OtherVolumeText, In, Output, PathOf("new.ffs")},
  };
  for (const std::vector<std::string> &Edit : Edits) {
    SCOPED_TRACE(Edit[0]);
    EXPECT_EQ(Run(Edit), ToolUsageOrIoError);
    EXPECT_NE(Err.str().find("the image has problems: 4,096 bytes at 0x110000 lie outside any "
                             "volume and are not erased"),
              std::string::npos)
        << Err.str();
    EXPECT_NE(Err.str().find("--allow-unopened accepts what could not be read"), std::string::npos)
        << Err.str();
    // This check relies on the fs::remove at the end of the loop: without it the output of the
    // previous edit would still be there.
    EXPECT_FALSE(fs::exists(Output));

    std::vector<std::string> Accepted = Edit;
    // The option goes in after the command word, which has to stay the first argument.
    Accepted.insert(Accepted.begin() + 1, "--allow-unopened");
    ASSERT_EQ(Run(Accepted), ToolSuccess) << Err.str();
    const ib::Bytes Edited = ReadFile("out.fd");
    ASSERT_EQ(Edited.size(), Image.size());
    // OtherAt rather than BiosBase is the bound: the descriptor, the other regions, the first
    // volume and the data are all held to their old bytes, and the next line makes sure the edit
    // did reach the second volume.
    EXPECT_TRUE(std::equal(Image.begin(), Image.begin() + OtherAt, Edited.begin()));
    EXPECT_FALSE(std::equal(Image.begin() + OtherAt, Image.end(), Edited.begin() + OtherAt));
    // The data is still there after the edit, so scan needs the option too; it then counts those
    // bytes as accepted and no longer as a problem.
    EXPECT_EQ(Run({"scan", "--allow-unopened", Output}), ToolSuccess) << Out.str();
    EXPECT_NE(Out.str().find(", 0 problems, 1 accepted"), std::string::npos) << Out.str();
    fs::remove(Output);
  }
  // A problem that the option would not accept is named first, and without it.
  constexpr std::size_t PlainData = 0x60 + 24 + 4;
  // The second volume's first file starts at 0x60, followed by a 24-byte file header and a 4-byte
  // section header, so this is the first byte of the raw section's body, at 0x11107C in the image.
  // Changing it after the file was built leaves the file's data checksum wrong.
  Image[OtherAt + PlainData] ^= 0x01;
  WriteFile("between.fd", Image);
  EXPECT_EQ(Run(Edits[0]), ToolUsageOrIoError);
  // The data at 0x110000 lies before the damaged file and is still a problem, yet the checksum is
  // the one named, since --allow-unopened could not get past it.
  EXPECT_NE(Err.str().find("the image has problems: file data checksum fails"), std::string::npos)
      << Err.str();
  EXPECT_EQ(Err.str().find("--allow-unopened"), std::string::npos) << Err.str();
}

// replace --region: the region's bytes from a file of its exact size, every other byte as it was.
TEST_F(FlashDescriptorTest, ReplaceRegionKeepsEveryOtherByte) {
  // The volume is 0x100000 bytes long, the full size of the BIOS region, because replacement
  // content must fill its region exactly. Its CRC32 section is intact, so the new region also
  // walks without a problem.
  const ib::Bytes NewBios = ib::Volume(
      {.Name = ib::Guid(BiosVolumeText), .Length = 0x100000},
      {ib::File({.Name = ib::Guid(DriverText), .Type = ib::DriverFile},
                ib::Section(ib::Pe32, ib::PeImage(0x8664))),
       ib::File({.Name = ib::Guid(BiosGuardedText)},
                ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(300, 4))})))});
  const struct {
    const char *Region;
    std::size_t Base;
    ib::Bytes Content;
  } Cases[] = {{"me", 0x1000, ib::Pattern(0x7F000, 11)},
               {"3", 0x80000, ib::Pattern(0x2000, 12)},
               {"BIOS", BiosBase, NewBios}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Region);
    WriteFile("region.bin", Case.Content);
    ASSERT_EQ(Run({"replace", "--region", Case.Region, "--with", PathOf("region.bin"),
                   PathOf("flash.fd"), PathOf("out.fd")}),
              ToolSuccess)
        << Err.str();
    // Every case starts again from flash.fd, so the expected image is Flash with this one region
    // overlaid, not a sum of the cases so far.
    ib::Bytes Expected = Flash;
    std::copy(Case.Content.begin(), Case.Content.end(), Expected.begin() + Case.Base);
    EXPECT_TRUE(ReadFile("out.fd") == Expected);
    EXPECT_NE(Err.str().find("replaced region "), std::string::npos) << Err.str();
    ASSERT_EQ(Run({"scan", PathOf("out.fd")}), ToolSuccess) << Out.str();
    fs::remove(PathOf("out.fd"));
  }
  // And what diff says of it: the one region changed, the rest unchanged.
  WriteFile("region.bin", ib::Pattern(0x2000, 12));
  ASSERT_EQ(Run({"replace", "--region", "gbe", "--with", PathOf("region.bin"), PathOf("flash.fd"),
                 PathOf("out.fd")}),
            ToolSuccess);
  ASSERT_EQ(Run({"replace", "--json", "--region", "gbe", "--with", PathOf("region.bin"),
                 PathOf("flash.fd"), PathOf("json.fd")}),
            ToolSuccess);
  const Json Document = Json::parse(Out.str());
  // 0x2000 bytes are 8,192. The change is reported as a note and the list of files stays empty,
  // since no firmware file was edited.
  EXPECT_EQ(Document["notes"], Json({"replaced region 3 (GbE) with 8,192 bytes"})) << Out.str();
  EXPECT_TRUE(Document["files"].empty());
  // --json changes what is printed, not what is written.
  EXPECT_TRUE(ReadFile("json.fd") == ReadFile("out.fd"));
  // diff reports a difference through its exit status, so this result is the expected one here.
  ASSERT_EQ(Run({"diff", PathOf("flash.fd"), PathOf("out.fd")}), ToolSectionRejected);
  // The three unchanged sections are the driver's PE32 section and the PE32 and UI sections of the
  // second file.
  EXPECT_EQ(Out.str(), "changed region GbE at 0x80000 size 0x2000\n1 difference; unchanged: 3 "
                       "regions, 1 volume, 2 files and 3 sections\n");
}

// What a region replacement refuses, writing nothing: the descriptor, content of another size,
// a BIOS region that does not walk clean (what cannot be opened unless --allow-unopened).
TEST_F(FlashDescriptorTest, ReplaceRegionRefusesWhatWouldNotBoot) {
  // Wraps the given file body in a volume as large as the BIOS region, so that the size check
  // passes and a refusal comes from walking the content.
  const auto Bios = [](const ib::Bytes &Data) {
    return ib::Volume({.Name = ib::Guid(BiosVolumeText), .Length = 0x100000},
                      {ib::File({.Name = ib::Guid(BiosGuardedText)}, Data)});
  };
  // The stored CRC32 follows the 4-byte section header, the 16-byte GUID and two 2-byte fields, at
  // 24. It is changed before Bios builds the file and volume, so their checksums fit the changed
  // bytes and only the CRC32 is wrong.
  ib::Bytes Mismatch = ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(64, 3))}));
  constexpr std::size_t StoredCrc = 24, SectionGuid = 4;
  Mismatch[StoredCrc] ^= 0xFF;
  ib::Bytes Unopened = ib::Crc32Section(ib::Stream({ib::Section(ib::Raw, ib::Pattern(64, 3))}));
  // Changing the first byte of the section's GUID makes it one that the tool does not open, which
  // is the kind of problem --allow-unopened accepts.
  Unopened[SectionGuid] ^= 0xFF;
  ib::Bytes BrokenVolume = Bios(ib::Stream({ib::Section(ib::Raw, ib::Pattern(64, 3))}));
  constexpr std::size_t VolumeChecksum = 0x32;
  // Here the byte is changed after the volume was built, so that the volume header's own checksum
  // fails.
  BrokenVolume[VolumeChecksum] ^= 0xFF;
  WriteFile("mismatch.bin", Bios(Mismatch));
  WriteFile("unopened.bin", Bios(Unopened));
  WriteFile("broken.bin", BrokenVolume);
  // This has exactly the descriptor region's size, so the refusal is for the region and not for a
  // wrong length. short.bin, in turn, is one byte less than GbE's 0x2000.
  WriteFile("descriptor.bin", ib::Pattern(0x1000, 1));
  WriteFile("short.bin", ib::Pattern(0x1FFF, 1));
  WriteFile("bare.fd", Bios(Mismatch));
  // The mismatch case names 0x100078: the BIOS base, plus 0x60 to the volume's first file, plus
  // its 24-byte header, which is where the CRC32 section begins.
  const struct {
    std::vector<std::string> Arguments;
    std::string Message;
  } Cases[] = {
      {{"--region", "descriptor", "--with", "descriptor.bin"}, "region 0 is the flash descriptor"},
      {{"--region", "0", "--with", "descriptor.bin"}, "region 0 is the flash descriptor"},
      {{"--region", "gbe", "--with", "short.bin"},
       "the new content holds 0x1FFF bytes; region 3 (GbE), 0x2000 bytes from 0x80000 to "
       "0x81FFF, takes exactly that many"},
      {{"--region", "pdr", "--with", "short.bin"}, "region 4 (PDR) is unused"},
      {{"--region", "bios", "--with", "mismatch.bin"},
       "does not walk clean: the CRC32 GUIDed section at 0x100078 is mismatch"},
      {{"--region", "bios", "--with", "broken.bin"},
       "does not walk clean: the image has problems: volume header checksum fails"},
      {{"--region", "bios", "--with", "unopened.bin"}, "--allow-unopened accepts"},
      {{"--region", "flash", "--with", "short.bin"}, "--region takes descriptor, bios, me"},
      {{"--region", "me"}, "replace --region needs --with FILE"},
      {{"--region", "me", "--file", BiosGuardedText, "--with", "short.bin"},
       "--region takes the region and --with FILE alone"},
  };
  for (const auto &Case : Cases) {
    std::vector<std::string> Arguments = {"replace"};
    for (const std::string &Word : Case.Arguments) {
      // Words ending in .bin are files of the test's directory and get its path; options and
      // region names are passed as they are.
      Arguments.push_back(Word.ends_with(".bin") ? PathOf(Word) : Word);
    }
    Arguments.insert(Arguments.end(), {PathOf("flash.fd"), PathOf("out.fd")});
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Message;
    EXPECT_NE(Err.str().find(Case.Message), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("out.fd"))) << Case.Message;
  }
  EXPECT_EQ(Run({"replace", "--region", "bios", "--with", PathOf("short.bin"), PathOf("bare.fd"),
                 PathOf("out.fd")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("the image has no flash descriptor"), std::string::npos) << Err.str();

  // What cannot be opened goes in with --allow-unopened, and stays byte for byte.
  ASSERT_EQ(Run({"replace", "--allow-unopened", "--region", "bios", "--with",
                 PathOf("unopened.bin"), PathOf("flash.fd"), PathOf("out.fd")}),
            ToolSuccess)
      << Err.str();
  const ib::Bytes Output = ReadFile("out.fd");
  // The region must hold the given content unchanged, with the unopened section as it was, and the
  // next check holds everything below BiosBase to the original image.
  EXPECT_TRUE(ib::Bytes(Output.begin() + BiosBase, Output.end()) == ReadFile("unopened.bin"));
  EXPECT_TRUE(ib::Bytes(Output.begin(), Output.begin() + BiosBase) ==
              ib::Bytes(Flash.begin(), Flash.begin() + BiosBase));
}

} // namespace Crc32Tests
