// SPDX-License-Identifier: MIT
// Every edit on the shapes of input that the PI formats allow and Debian's images do not show:
// erase polarity 0, the FFS3 alignments and large files, volumes without a name or with
// extension entries, files without a data checksum, volumes inside LZMA sections of other
// properties and behind the x86 branch filter; and edits at the very edge of the free space.
// Each output must be what the independent builder lays out for the files that should be
// there, byte for byte (inside an LZMA section: what liblzma decodes under the section's own
// header), and it must round-trip and scan clean.

#include "EditFixture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace Crc32Tests {

namespace EditShapes {

// The volume edited, and the one that holds it in the cases where it lies in an LZMA section.
const ib::GuidBytes EditedVolume = ib::Guid("5AE50000-0001-4000-8000-000000000001");
const ib::GuidBytes OuterVolume = ib::Guid("5AE50000-0002-4000-8000-000000000002");
const ib::GuidBytes SectionHolder = ib::Guid("5AE50000-0003-4000-8000-000000000003");
const ib::GuidBytes FileA = ib::Guid("5AE50000-000A-4000-8000-00000000000A");
const ib::GuidBytes FileB = ib::Guid("5AE50000-000B-4000-8000-00000000000B");
const ib::GuidBytes FileC = ib::Guid("5AE50000-000C-4000-8000-00000000000C");
const ib::GuidBytes NewFile = ib::Guid("5AE50000-000D-4000-8000-00000000000D");

constexpr std::size_t LzmaPropertiesAt = 24, LzmaPropertiesSize = 5;

// Where two byte strings first differ ("none" when they do not), for a message that points at it.
std::string FirstDifference(const ib::Bytes &Made, const ib::Bytes &Wanted) {
  if (Made == Wanted) {
    return "none";
  }
  const std::size_t Common = std::min(Made.size(), Wanted.size());
  for (std::size_t At = 0; At < Common; At++) {
    if (Made[At] != Wanted[At]) {
      char Text[64];
      std::snprintf(Text, sizeof(Text), "0x%zX: 0x%02X where 0x%02X", At, Made[At], Wanted[At]);
      return Text;
    }
  }
  return Made.size() == Wanted.size()
             ? "none"
             : "length " + std::to_string(Made.size()) + " where " + std::to_string(Wanted.size());
}

// A shape of the volume edited. Its files: A (plain), B (guarded) and C (last, with fields of
// its own); a volume top file after them where TopFile says.
struct Shape {
  const char *Name;
  ib::VolumeFields Volume;
  bool ChecksumData = true;   // the files' FFS_ATTRIB_CHECKSUM
  ib::FileFields Last = {};   // C's alignment and size form
  std::size_t LastLength = 0; // C's raw section: A's code again (0), or a pattern this long
  bool TopFile = false;
  std::optional<ib::LzmaFields> Lzma = std::nullopt; // the volume lies in an LZMA section
  bool Uncompressed = false; // the volume lies in a compression section of EFI_NOT_COMPRESSED
};

// What A and C hold: x86 code with calls and jumps, the same in both, so that C repeats what
// lies further back than a small dictionary reaches.
const ib::Bytes &Code() {
  static const ib::Bytes Bytes = ib::X86Code(6000, 1);
  return Bytes;
}

// The files of a shape before and after each edit, as the builder makes them.
struct VolumeFiles {
  ib::Bytes A, B, C;                         // before any edit
  ib::Bytes GuardedA, UnguardedB, ReplacedA; // after guard, unguard and replace
  ib::Bytes New, NewAsInserted;              // the file inserted, before and in the volume
  ib::Bytes Replacement;                     // the raw section body replace gives A
};

ib::Bytes SectionsOfA(const ib::Bytes &Raw) {
  return ib::Stream({ib::Section(ib::Raw, Raw), ib::UiSection("A")});
}

ib::Bytes SectionsOfB() {
  return ib::Stream({ib::Section(ib::Raw, ib::Pattern(700, 2)), ib::UiSection("B")});
}

VolumeFiles FilesOf(const Shape &Case) {
  const bool Polarity = Case.Volume.ErasePolarity;
  const auto Make = [&](const ib::GuidBytes &Name, const ib::Bytes &Data) {
    return ib::File({.Name = Name, .ChecksumData = Case.ChecksumData, .ErasePolarity = Polarity},
                    Data);
  };
  ib::FileFields Last = Case.Last;
  Last.Name = FileC;
  Last.ChecksumData = Case.ChecksumData;
  Last.ErasePolarity = Polarity;
  VolumeFiles Files;
  Files.A = Make(FileA, SectionsOfA(Code()));
  Files.B = Make(FileB, ib::Crc32Section(SectionsOfB()));
  Files.C = ib::File(Last, ib::Stream({ib::Section(ib::Raw, Code()), ib::UiSection("C")}));
  Files.GuardedA = Make(FileA, ib::Crc32Section(SectionsOfA(Code())));
  Files.UnguardedB = Make(FileB, SectionsOfB());
  Files.Replacement = ib::X86Code(7000, 4);
  Files.ReplacedA = Make(FileA, SectionsOfA(Files.Replacement));
  // Made for the other polarity: insert gives it the state of the volume's.
  const ib::Bytes NewData = ib::Stream({ib::Section(ib::Raw, ib::Pattern(900, 5))});
  Files.New = ib::File({.Name = NewFile, .ErasePolarity = !Polarity}, NewData);
  Files.NewAsInserted = ib::File({.Name = NewFile, .ErasePolarity = Polarity}, NewData);
  return Files;
}

ib::Bytes VolumeOf(const Shape &Case, const std::vector<ib::Bytes> &Files) {
  ib::VolumeFields Fields = Case.Volume;
  Fields.Name = EditedVolume;
  Fields.PadForAlignment = true;
  if (Case.TopFile) {
    Fields.TopFile =
        ib::File({.Name = TopFileName, .Type = RawFile, .ErasePolarity = Fields.ErasePolarity},
                 ib::Pattern(1000, 6));
  }
  return ib::Volume(Fields, Files);
}

// The image: the volume itself, or an outer volume with a file of it in an LZMA section or an
// uncompressed compression section.
ib::Bytes ImageOf(const Shape &Case, const ib::Bytes &Volume) {
  if (Case.Uncompressed) {
    return ib::Volume({.Name = OuterVolume},
                      {ib::File({.Name = SectionHolder, .Type = ib::VolumeImageFile},
                                ib::UncompressedSection(ib::Section(ib::VolumeImage, Volume)))});
  }
  if (!Case.Lzma) {
    return Volume;
  }
  return ib::Volume({.Name = OuterVolume},
                    {ib::File({.Name = SectionHolder, .Type = ib::VolumeImageFile},
                              ib::LzmaSection(ib::Section(ib::VolumeImage, Volume), *Case.Lzma))});
}

// An edit of the files of the volume, and the files it leaves there.
struct EditCase {
  const char *Name;
  std::function<FwImage::OrError<ib::Bytes>(const FwImage::FirmwareImage &,
                                            const FwImage::VolumeChoice &, const VolumeFiles &)>
      Run;
  std::function<std::vector<ib::Bytes>(const VolumeFiles &)> After;
};

FwImage::GuardOptions ExtractionProvided() {
  FwImage::GuardOptions Options;
  Options.ExtractionProvided = true;
  return Options;
}

const std::vector<EditCase> &Edits() {
  static const std::vector<EditCase> All = {
      {"Insert",
       [](const auto &Image, const auto &Volume, const VolumeFiles &Files) {
         return FwImage::InsertFiles(Image, Volume, {Ffs(Files.New)}, {}).Image;
       },
       [](const VolumeFiles &Files) {
         return std::vector<ib::Bytes>{Files.A, Files.B, Files.C, Files.NewAsInserted};
       }},
      {"Guard",
       [](const auto &Image, const auto &, const VolumeFiles &) {
         return FwImage::GuardFiles(Image, {G(FileA)}, ExtractionProvided()).Image;
       },
       [](const VolumeFiles &Files) {
         return std::vector<ib::Bytes>{Files.GuardedA, Files.B, Files.C};
       }},
      {"Unguard",
       [](const auto &Image, const auto &, const VolumeFiles &) {
         return FwImage::UnguardFiles(Image, {G(FileB)}).Image;
       },
       [](const VolumeFiles &Files) {
         return std::vector<ib::Bytes>{Files.A, Files.UnguardedB, Files.C};
       }},
      {"Replace",
       [](const auto &Image, const auto &, const VolumeFiles &Files) {
         return FwImage::ReplaceSection(Image, G(FileA), ib::Raw, Files.Replacement).Image;
       },
       [](const VolumeFiles &Files) {
         return std::vector<ib::Bytes>{Files.ReplacedA, Files.B, Files.C};
       }},
      {"Remove",
       [](const auto &Image, const auto &, const VolumeFiles &) {
         return FwImage::RemoveFiles(Image, {G(FileA)}, false).Image;
       },
       [](const VolumeFiles &Files) {
         return std::vector<ib::Bytes>{Files.B, Files.C};
       }},
  };
  return All;
}

// An FFS3 volume that aligns to 128 KiB, C's data on that boundary (FFS_ATTRIB_DATA_ALIGNMENT_2)
// behind a pad file, a volume top file at the end.
Shape AlignedFfs3(const char *Name, bool ErasePolarity) {
  return {.Name = Name,
          .Volume = {.FileSystem = ib::Ffs3,
                     .Length = 256 << 10,
                     .ErasePolarity = ErasePolarity,
                     .Alignment = 17},
          .Last = {.Alignment = 0, .Alignment2 = true},
          .TopFile = true};
}

Shape InLzma(const char *Name, ib::LzmaFields Lzma, bool ErasePolarity = true) {
  return {
      .Name = Name, .Volume = {.Length = 32 << 10, .ErasePolarity = ErasePolarity}, .Lzma = Lzma};
}

// An OEM extension entry (EFI_FV_EXT_TYPE_OEM_TYPE: size, type, type mask, one GUID), which
// moves the first file to 0x78.
ib::Bytes OemEntry() {
  ib::Bytes Entry = {24, 0, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  const ib::GuidBytes Type = ib::Guid("5AE50000-0E00-4000-8000-0000000000EE");
  Entry.insert(Entry.end(), Type.begin(), Type.end());
  return Entry;
}

const std::vector<Shape> &Shapes() {
  static const std::vector<Shape> All = {
      AlignedFfs3("ErasePolarity1", true),
      AlignedFfs3("ErasePolarity0", false),
      {.Name = "Ffs2ErasePolarity0Aligned4KiB",
       .Volume = {.Length = 64 << 10, .ErasePolarity = false, .Alignment = 12},
       .Last = {.Alignment = 5},
       .TopFile = true},
      {.Name = "VolumeWithoutAName", .Volume = {.HasName = false, .Length = 32 << 10}},
      {.Name = "VolumeWithAnExtensionEntry",
       .Volume = {.Length = 32 << 10, .ExtensionEntries = OemEntry()}},
      {.Name = "FilesWithoutADataChecksum", .Volume = {.Length = 32 << 10}, .ChecksumData = false},
      // C's data on 16 bytes under a 24-byte header: wherever its header's place is aligned its
      // data's is not, and a pad file of its header alone makes up the 8 bytes.
      {.Name = "DataAlignedWhereItsHeaderIsNot",
       .Volume = {.Length = 32 << 10},
       .Last = {.Alignment = 1}},
      {.Name = "InAnUncompressedCompressionSection",
       .Volume = {.Length = 32 << 10},
       .Uncompressed = true},
      // A volume top file where the volume does not start at 0: it ends where the volume ends.
      {.Name = "TopFileOfAVolumeInAnUncompressedSection",
       .Volume = {.Length = 32 << 10},
       .TopFile = true,
       .Uncompressed = true},
      InLzma("LzmaDefaults", {}),
      InLzma("LzmaLc0Lp2Pb0", {.Lc = 0, .Lp = 2, .Pb = 0}),
      InLzma("LzmaLc4Lp0Pb0", {.Lc = 4, .Lp = 0, .Pb = 0}),
      InLzma("LzmaDictionary4KiB", {.Dictionary = 4096}),
      // A claim under 4 KiB, which the format reads as 4 KiB.
      InLzma("LzmaDictionary1KiB", {.Dictionary = 1024}),
      InLzma("LzmaErasePolarity0", {}, false),
      InLzma("LzmaX86", {.X86 = true}),
      InLzma("LzmaX86Lc1Lp3Pb4Dictionary4KiB",
             {.Lc = 1, .Lp = 3, .Pb = 4, .Dictionary = 4096, .X86 = true}),
  };
  return All;
}

std::ostream &operator<<(std::ostream &Stream, const Shape &Case) {
  return Stream << Case.Name;
}

class EditShapeTest : public ::testing::TestWithParam<Shape> {};

// The volume's files after each edit are what the builder lays out for them: the same files, pad
// files and erased bytes, and the same LZMA properties where the volume is compressed.
TEST_P(EditShapeTest, EveryEditGivesWhatTheBuilderLaysOut) {
  const Shape &Case = GetParam();
  const VolumeFiles Files = FilesOf(Case);
  const ib::Bytes Input = ImageOf(Case, VolumeOf(Case, {Files.A, Files.B, Files.C}));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  ASSERT_FALSE(FwImage::ImageFault(Image).has_value()) << FwImage::ImageFault(Image)->Message;
  const FwImage::VolumeChoice Choice =
      Case.Volume.HasName ? G(EditedVolume) : G(Case.Volume.FileSystem);
  for (const EditCase &Edit : Edits()) {
    SCOPED_TRACE(Edit.Name);
    const FwImage::OrError<ib::Bytes> Result = Edit.Run(Image, Choice, Files);
    if (!std::holds_alternative<ib::Bytes>(Result)) {
      ADD_FAILURE() << "refused: " << Refusal(Result);
      continue;
    }
    const ib::Bytes &Output = std::get<ib::Bytes>(Result);
    const FwImage::FirmwareImage Edited = Expect(Output).Image;
    const ib::Bytes Wanted = VolumeOf(Case, Edit.After(Files));
    if (!Case.Lzma) {
      EXPECT_EQ(FirstDifference(Output, ImageOf(Case, Wanted)), "none");
      continue;
    }
    const Element *File = FileNamed(Edited.Root, SectionHolder);
    ASSERT_NE(File, nullptr);
    const std::span<const std::uint8_t> Before =
        FileNamed(Image.Root, SectionHolder)->Children.at(0).Bytes;
    const ib::Bytes Section(File->Children.at(0).Bytes.begin(), File->Children.at(0).Bytes.end());
    EXPECT_TRUE(std::equal(Section.begin() + LzmaPropertiesAt,
                           Section.begin() + LzmaPropertiesAt + LzmaPropertiesSize,
                           Before.begin() + LzmaPropertiesAt))
        << "the LZMA properties changed";
    const ib::Bytes Content = ib::Section(ib::VolumeImage, Wanted);
    EXPECT_EQ(FirstDifference(ib::LzmaContent(Section), Content), "none");
    if (Case.Lzma->X86) {
      // The x86 filter is what makes the content: without it, the calls read otherwise.
      EXPECT_NE(FirstDifference(ib::LzmaContent(Section, false), Content), "none");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Edits, EditShapeTest, ::testing::ValuesIn(Shapes()), CaseName);

// A file whose attributes say FFS_ATTRIB_FIXED stays where it lies: an edit that would move it
// is refused, naming where it lies and where it would go; one that leaves it goes through.
TEST(FixedFiles, StayWhereTheyLieOrTheEditIsRefused) {
  const Shape Fixed = {.Name = "Fixed", .Volume = {.Length = 32 << 10}, .Last = {.Fixed = true}};
  const VolumeFiles Files = FilesOf(Fixed);
  const FwImage::FirmwareImage Image =
      FwImage::ParseImage(VolumeOf(Fixed, {Files.A, Files.B, Files.C}));
  const std::uint64_t Was = FileNamed(Image.Root, FileC)->Offset;
  for (const EditCase &Edit : Edits()) {
    SCOPED_TRACE(Edit.Name);
    const FwImage::OrError<ib::Bytes> Result = Edit.Run(Image, G(EditedVolume), Files);
    const ib::Bytes Wanted = VolumeOf(Fixed, Edit.After(Files));
    const std::uint64_t Would = FileNamed(FwImage::ParseImage(Wanted).Root, FileC)->Offset;
    if (Would == Was) {
      EXPECT_EQ(FirstDifference(Expect(Result).Bytes, Wanted), "none");
      continue;
    }
    char Where[64];
    std::snprintf(Where, sizeof(Where), "0x%llX, and the edit would put it at 0x%llX",
                  static_cast<unsigned long long>(Was), static_cast<unsigned long long>(Would));
    EXPECT_EQ(Refusal(Result), "file " + G(FileC).Text() +
                                   " (C) has FFS_ATTRIB_FIXED: it may not move from " + Where);
  }
}

// Pad files whose data is not erased hold what a vendor's tools put there: every edit keeps
// them, data and checksum, between the files they lay between, moved only whole, and guard then
// unguard gives the volume back byte for byte. One holds a pattern, the other the erased byte
// of the other polarity, which is data in this one.
TEST(DataPadFiles, EveryEditKeepsThemWhole) {
  for (const bool Polarity : {true, false}) {
    SCOPED_TRACE(Polarity ? "erase polarity 1" : "erase polarity 0");
    const Shape Plain = {.Name = "Plain",
                         .Volume = {.Length = 32 << 10, .ErasePolarity = Polarity}};
    const VolumeFiles Files = FilesOf(Plain);
    const ib::Bytes BeforeB = ib::DataPadFile(ib::Pattern(1000, 8), Polarity);
    const ib::Bytes BeforeC = ib::DataPadFile(ib::Bytes(694, Polarity ? 0x00 : 0xFF), Polarity);
    const auto WithPads = [&](const std::vector<ib::Bytes> &Laid) {
      std::vector<ib::Bytes> Out;
      for (const ib::Bytes &File : Laid) {
        if (std::equal(FileB.begin(), FileB.end(), File.begin())) {
          Out.push_back(BeforeB);
        }
        if (std::equal(FileC.begin(), FileC.end(), File.begin())) {
          Out.push_back(BeforeC);
        }
        Out.push_back(File);
      }
      return VolumeOf(Plain, Out);
    };
    const ib::Bytes Input = WithPads({Files.A, Files.B, Files.C});
    const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
    for (const EditCase &Edit : Edits()) {
      SCOPED_TRACE(Edit.Name);
      const FwImage::OrError<ib::Bytes> Result = Edit.Run(Image, G(EditedVolume), Files);
      ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Result)) << Refusal(Result);
      EXPECT_EQ(FirstDifference(Expect(Result).Bytes, WithPads(Edit.After(Files))), "none");
    }
    const FwImage::OrError<ib::Bytes> Guarded =
        FwImage::GuardFiles(Image, {G(FileA)}, ExtractionProvided()).Image;
    const FwImage::FirmwareImage Again = FwImage::ParseImage(Expect(Guarded).Bytes);
    EXPECT_EQ(FirstDifference(Expect(FwImage::UnguardFiles(Again, {G(FileA)}).Image).Bytes, Input),
              "none");
  }
}

// UI section bodies: UCS-2 and a NUL.
ib::Bytes NameBody(const std::string &Name) {
  const ib::Bytes Section = ib::UiSection(Name);
  return ib::Bytes(Section.begin() + 4, Section.end());
}

const ib::Bytes &LargeRaw() {
  static const ib::Bytes Bytes = ib::Pattern((16 << 20) + 16, 3);
  return Bytes;
}

// Large files (FFS3, past 16 MiB) written anew by an edit inside them: the extended header, its
// checksum over all 32 bytes, the extended size and the data checksum. Its 16-byte data
// alignment places it by its 32-byte header.
TEST(LargeFiles, AReplaceInsideOneWritesItsExtendedHeaderAnew) {
  const auto Large = [](const std::string &Name) {
    return ib::File({.Name = FileC, .Large = true, .Alignment = 1},
                    ib::Stream({ib::Section(ib::Raw, LargeRaw()), ib::UiSection(Name)}));
  };
  const ib::VolumeFields Fields = {
      .FileSystem = ib::Ffs3, .Name = EditedVolume, .Length = 17 << 20, .PadForAlignment = true};
  const ib::Bytes A = ib::File({.Name = FileA}, SectionsOfA(Code()));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume(Fields, {A, Large("C")}));
  const FwImage::OrError<ib::Bytes> Result =
      FwImage::ReplaceSection(Image, G(FileC), ib::UserInterface, NameBody("A large file")).Image;
  ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Result)) << Refusal(Result);
  Expect(Result);
  EXPECT_EQ(
      FirstDifference(std::get<ib::Bytes>(Result), ib::Volume(Fields, {A, Large("A large file")})),
      "none");
}

// A file just under 16 MiB that its CRC32 section takes past them: in FFS3 it becomes a large
// file; in FFS2 it is refused.
TEST(LargeFiles, AFileThatItsGuardTakesPast16MiB) {
  constexpr std::size_t Stream = 0xFFFFD8, Crc32Header = 28, Header = 24;
  const ib::Bytes Sections =
      ib::Section(ib::Raw, ib::Bytes(LargeRaw().begin(), LargeRaw().begin() + Stream - 4));
  const ib::Bytes A = ib::File({.Name = FileA}, Sections);
  const ib::Bytes B = ib::File({.Name = FileB}, SectionsOfB());
  ib::VolumeFields Fields = {.FileSystem = ib::Ffs3, .Name = EditedVolume, .Length = 17 << 20};
  const FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Volume(Fields, {A, B}));
  const FwImage::OrError<ib::Bytes> Guarded =
      FwImage::GuardFiles(Image, {G(FileA)}, ExtractionProvided()).Image;
  ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Guarded)) << Refusal(Guarded);
  Expect(Guarded);
  const ib::Bytes LargeA = ib::File({.Name = FileA, .Large = true}, ib::Crc32Section(Sections));
  EXPECT_EQ(FirstDifference(std::get<ib::Bytes>(Guarded), ib::Volume(Fields, {LargeA, B})), "none");

  Fields.FileSystem = ib::Ffs2;
  EXPECT_EQ(Refusal(FwImage::GuardFiles(FwImage::ParseImage(ib::Volume(Fields, {A, B})), {G(FileA)},
                                        ExtractionProvided())
                        .Image),
            "file " + G(FileA).Text() + " would be " +
                std::to_string(Header + Crc32Header + Stream) +
                " bytes, past the 16 MiB of a file in a volume that is not FFS3");
}

// Edits at the edge of the free space. A filler file first makes the files after the edit fill
// the volume exactly, or one 8-byte unit more, which is refused with exactly those 8 bytes
// missing.
struct FitCase {
  const char *Name;
  const char *Edit; // one of Edits()
  std::size_t Over;
};

std::ostream &operator<<(std::ostream &Stream, const FitCase &Case) {
  return Stream << Case.Name;
}

class FitTest : public ::testing::TestWithParam<FitCase> {};

constexpr std::size_t FitLength = 16 << 10;

std::size_t Aligned8(std::size_t Size) {
  return (Size + 7) / 8 * 8;
}

ib::Bytes Filler(std::size_t Size) {
  return ib::File({.Name = ib::Guid("5AE50000-00F1-4000-8000-0000000000F1")},
                  ib::Section(ib::Raw, ib::Pattern(Size - 24 - 4, 7)));
}

TEST_P(FitTest, TheLastUnitFitsAndOneMoreIsRefusedWithTheBytesMissing) {
  const FitCase &Case = GetParam();
  const EditCase &Edit = *std::find_if(Edits().begin(), Edits().end(), [&](const EditCase &One) {
    return std::string(One.Name) == Case.Edit;
  });
  const Shape Plain = {.Name = "Plain", .Volume = {.Length = FitLength}};
  const VolumeFiles Files = FilesOf(Plain);
  const std::vector<ib::Bytes> After = Edit.After(Files);
  std::size_t Used = FirstFile;
  for (const ib::Bytes &File : After) {
    Used += Aligned8(File.size());
  }
  const ib::Bytes Fill = Filler(FitLength + Case.Over - Used);
  const ib::Bytes Input = VolumeOf(Plain, {Fill, Files.A, Files.B, Files.C});
  const FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  const FwImage::OrError<ib::Bytes> Result = Edit.Run(Image, G(EditedVolume), Files);
  if (Case.Over == 0) {
    ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Result)) << Refusal(Result);
    Expect(Result);
    std::vector<ib::Bytes> Laid = {Fill};
    Laid.insert(Laid.end(), After.begin(), After.end());
    EXPECT_EQ(FirstDifference(std::get<ib::Bytes>(Result), VolumeOf(Plain, Laid)), "none");
    return;
  }
  // What the layout keeps: everything before the first file it lays out again (A, or for an
  // insert the end of the last file).
  const std::size_t Kept = std::string(Case.Edit) == "Insert"
                               ? FirstFile + Fill.size() + Aligned8(Files.A.size()) +
                                     Aligned8(Files.B.size()) + Files.C.size()
                               : FirstFile + Fill.size();
  const std::size_t Free = FitLength - Kept;
  const std::string Missing = "volume " + G(EditedVolume).Text() + " has " + std::to_string(Free) +
                              " bytes for the files laid out again, and they need " +
                              std::to_string(Free + Case.Over) + ": " + std::to_string(Case.Over) +
                              " bytes are missing";
  // An insert says as well where the new files would fit: here, in no other volume.
  const std::string Elsewhere = std::string(Case.Edit) == "Insert" ? "; no other volume has " : "";
  EXPECT_EQ(Refusal(Result).substr(0, Missing.size() + Elsewhere.size()), Missing + Elsewhere);
  EXPECT_EQ(Refusal(Result).ends_with(" bytes free: remove files first (remove --file GUID)"),
            !Elsewhere.empty())
      << Refusal(Result);
}

INSTANTIATE_TEST_SUITE_P(Edits, FitTest,
                         ::testing::Values(FitCase{"InsertFillsTheVolume", "Insert", 0},
                                           FitCase{"InsertOneUnitTooLarge", "Insert", 8},
                                           FitCase{"GuardFillsTheVolume", "Guard", 0},
                                           FitCase{"GuardOneUnitTooLarge", "Guard", 8},
                                           FitCase{"ReplaceFillsTheVolume", "Replace", 0},
                                           FitCase{"ReplaceOneUnitTooLarge", "Replace", 8}),
                         CaseName);

// Before a volume top file, what an edit frees becomes a pad file, which needs 24 bytes at
// least: a gap of 24 is a pad file of its header alone, one of 8 cannot be laid out and is
// refused with the 16 bytes that a pad file would need more. The files end where the top file
// starts.
struct GapCase {
  const char *Name;
  std::size_t Shrink;  // by how much replace shortens A's raw section; 0: remove E instead
  std::size_t Missing; // 0: the edit goes in
};

std::ostream &operator<<(std::ostream &Stream, const GapCase &Case) {
  return Stream << Case.Name;
}

class TopFileGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(TopFileGapTest, IsAPadFileOrRefused) {
  const GapCase &Case = GetParam();
  const Shape WithTop = {.Name = "WithTop", .Volume = {.Length = FitLength}, .TopFile = true};
  const VolumeFiles Files = FilesOf(WithTop);
  const ib::Bytes Empty = ib::File({.Name = NewFile}, {});
  const ib::Bytes Top = ib::File({.Name = TopFileName, .Type = RawFile}, ib::Pattern(1000, 6));
  const std::size_t Used = FirstFile + Aligned8(Files.A.size()) + Aligned8(Empty.size()) +
                           Aligned8(Files.B.size()) + Aligned8(Files.C.size());
  const ib::Bytes Fill = Filler(FitLength - Top.size() - Used);
  const FwImage::FirmwareImage Image =
      FwImage::ParseImage(VolumeOf(WithTop, {Fill, Files.A, Empty, Files.B, Files.C}));
  const ib::Bytes Shorter(Code().begin(), Code().end() - static_cast<std::ptrdiff_t>(Case.Shrink));
  const FwImage::OrError<ib::Bytes> Result =
      Case.Shrink == 0 ? FwImage::RemoveFiles(Image, {G(NewFile)}, false).Image
                       : FwImage::ReplaceSection(Image, G(FileA), ib::Raw, Shorter).Image;
  if (Case.Missing != 0) {
    const std::size_t Free = FitLength - Top.size() - FirstFile - Fill.size();
    EXPECT_EQ(Refusal(Result), "volume " + G(EditedVolume).Text() + " has " + std::to_string(Free) +
                                   " bytes for the files laid out again, and they need " +
                                   std::to_string(Free + Case.Missing) + ": " +
                                   std::to_string(Case.Missing) + " bytes are missing");
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Result)) << Refusal(Result);
  const FwImage::FirmwareImage Edited = Expect(Result).Image;
  const ib::Bytes A = Case.Shrink == 0 ? Files.A : ib::File({.Name = FileA}, SectionsOfA(Shorter));
  const std::vector<ib::Bytes> Laid =
      Case.Shrink == 0 ? std::vector<ib::Bytes>{Fill, A, Files.B, Files.C}
                       : std::vector<ib::Bytes>{Fill, A, Empty, Files.B, Files.C};
  EXPECT_EQ(FirstDifference(std::get<ib::Bytes>(Result), VolumeOf(WithTop, Laid)), "none");
  const std::vector<Element> &Laidout = Edited.Root.Children.at(0).Children;
  const Element &Pad = Laidout.at(Laidout.size() - 2);
  EXPECT_EQ(Pad.Type, 0xF0);
  EXPECT_EQ(Pad.Bytes.size(), 24U);
}

INSTANTIATE_TEST_SUITE_P(Edits, TopFileGapTest,
                         ::testing::Values(GapCase{"RemoveLeavesAPadFileOfItsHeader", 0, 0},
                                           GapCase{"ReplaceLeavesAPadFileOfItsHeader", 24, 0},
                                           GapCase{"ReplaceLeavesTooLittleForAPadFile", 8, 16}),
                         CaseName);

// An insert into a volume with an extended header that holds no file yet, or only its volume
// top file: the new file goes where the files begin, after the extended header and its entries
// (and the pad file that wraps them), before the top file; a used-size entry that said where the
// free space began says it still, or FvLength where the top file ends the volume.
struct EmptyVolumeCase {
  const char *Name;
  bool InPadFile; // the extended header in a pad file's data
  ib::Bytes Entries;
  bool UsedSize; // a used-size entry after Entries
  bool TopFile;
};

std::ostream &operator<<(std::ostream &Stream, const EmptyVolumeCase &Case) {
  return Stream << Case.Name;
}

class InsertIntoAnEmptyVolumeTest : public ::testing::TestWithParam<EmptyVolumeCase> {};

TEST_P(InsertIntoAnEmptyVolumeTest, PutsTheFileWhereTheFilesBegin) {
  const EmptyVolumeCase &Case = GetParam();
  constexpr std::uint64_t Length = 16 << 10, HeaderLength = 72, ExtHeader = 20, PadHeader = 24,
                          UsedSizeEntry = 8;
  const std::uint64_t FilesStart =
      Aligned8(HeaderLength + (Case.InPadFile ? PadHeader : 0) + ExtHeader + Case.Entries.size() +
               (Case.UsedSize ? UsedSizeEntry : 0));
  const Shape Empty = {.Name = Case.Name,
                       .Volume = {.Length = Length,
                                  .ExtensionEntries = Case.Entries,
                                  .ExtHeaderInPadFile = Case.InPadFile},
                       .TopFile = Case.TopFile};
  const VolumeFiles Files = FilesOf(Empty);
  // The volume of the files laid, its used-size entry saying where their free space begins.
  const auto VolumeSaying = [&](std::uint64_t FreeSpace, const std::vector<ib::Bytes> &Laid) {
    Shape Laying = Empty;
    if (Case.UsedSize) {
      const ib::Bytes Entry =
          ib::UsedSizeEntry(static_cast<std::uint32_t>(Case.TopFile ? Length : FreeSpace));
      Laying.Volume.ExtensionEntries.insert(Laying.Volume.ExtensionEntries.end(), Entry.begin(),
                                            Entry.end());
    }
    return VolumeOf(Laying, Laid);
  };
  const FwImage::FirmwareImage Image = FwImage::ParseImage(VolumeSaying(FilesStart, {}));
  ASSERT_FALSE(FwImage::ImageFault(Image).has_value()) << FwImage::ImageFault(Image)->Message;
  const FwImage::OrError<ib::Bytes> Result =
      FwImage::InsertFiles(Image, G(EditedVolume), {Ffs(Files.New)}, {}).Image;
  ASSERT_TRUE(std::holds_alternative<ib::Bytes>(Result)) << Refusal(Result);
  const Edited Out = Expect(Result);
  EXPECT_EQ(FirstDifference(Out.Bytes, VolumeSaying(FilesStart + Files.NewAsInserted.size(),
                                                    {Files.NewAsInserted})),
            "none");
  const Element *Inserted = FileNamed(Out.Image.Root, NewFile);
  ASSERT_NE(Inserted, nullptr);
  EXPECT_EQ(Inserted->Offset, FilesStart);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, InsertIntoAnEmptyVolumeTest,
    ::testing::Values(
        EmptyVolumeCase{"NoFile", false, {}, false, false},
        EmptyVolumeCase{"OnlyItsTopFile", false, {}, false, true},
        EmptyVolumeCase{"AnOemEntryAndNoFile", false, OemEntry(), false, false},
        EmptyVolumeCase{"AnOemEntryAndOnlyItsTopFile", false, OemEntry(), false, true},
        EmptyVolumeCase{"InAPadFileWithUsedSizeAndNoFile", true, {}, true, false},
        EmptyVolumeCase{"InAPadFileWithUsedSizeAndOnlyItsTopFile", true, {}, true, true}),
    CaseName);

} // namespace EditShapes

} // namespace Crc32Tests
