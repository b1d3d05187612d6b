// SPDX-License-Identifier: MIT
// The PE writer on small ELF files of the test's own builder: what a good link becomes, read
// back by the image checks' own PE reader, and each thing it refuses, with its reason.

#include "PeWriter.h"
#include "ElfBuilder.h"
#include "PeImage.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs PeWriter::WritePeImage on ELF files built in memory. GoodLink gives a link that is expected
// to convert; the tests use it as it is or change it through ElfBuilder before Build. Tests of
// success read the output back with ReadPeImage and compare headers, sections and relocations,
// while the refusal cases each make one change and look for a piece of the error text and an empty
// image. The addresses and sizes in GoodLink fit together and recur in the expected values and the
// cases, so changing one means checking the others.
constexpr std::uint64_t TextRva = 0x1000;
constexpr std::uint64_t DataRva = 0x2000;

// The round brackets matter: braces would make a list of two elements instead of Count copies.
std::vector<std::uint8_t> Filled(std::size_t Count, std::uint8_t Value) {
  return std::vector<std::uint8_t>(Count, Value);
}

// A link as ld.lld lays out a driver: code from 0x1000, data on the next page with a
// zero-filled tail, two image-relative pointers in the data, and the dynamic linking's tables
// after them. The symbol table names the entry point and a constant; the link's own relocations
// are kept (--emit-relocs): code relative to itself and to the constant, and the two pointers.
ElfBuilder GoodLink() {
  ElfBuilder Link;
  Link.Add({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, TextRva, 4, Filled(0x40, 0x13)});
  Link.Add({".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, DataRva, 8, Filled(0x10, 0)});
  // Starts where the 0x10 bytes of .data end. Its 0x20 bytes bring the data to 0x30 in memory, up
  // to 0x2030, and the cases below place extra sections from there on.
  Link.Add({".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, DataRva + 0x10, 8, {}, 0x20});
  // The addends are the addresses the pointers are to hold: 0x1020 in the code, and 0x2010, the
  // start of .bss. Two entries of 24 bytes fill 0x30, so .dynamic follows at 0x3030.
  Link.Add({".rela.dyn", SHT_RELA, SHF_ALLOC, 0x3000, 8,
            Concatenated({Rela(DataRva, R_RISCV_RELATIVE, 0, TextRva + 0x20),
                          Rela(DataRva + 8, R_RISCV_RELATIVE, 0, DataRva + 0x10)})});
  // Four entries of 16 bytes end at 0x3070, where .dynsym starts; its single 24-byte symbol ends
  // at 0x3088, where .dynstr starts.
  Link.Add({".dynamic", SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, 0x3030, 8,
            Concatenated({Dynamic(DT_RELA, 0x3000), Dynamic(DT_RELASZ, 48), Dynamic(DT_RELAENT, 24),
                          Dynamic(DT_NULL, 0)}),
            0, ".dynstr"});
  Link.Add({".dynsym", SHT_DYNSYM, SHF_ALLOC, 0x3070, 8, Symbol(0, 0, 0), 0, ".dynstr"});
  Link.Add({".dynstr", SHT_STRTAB, SHF_ALLOC, 0x3088, 1, {0}});
  // The length must be given, as a string made from the literal alone would stop at the leading
  // zero. DriverEntry starts at offset 1 and Limit at 1 + 11 + 1 = 13, the name offsets used in
  // .symtab.
  const std::string Names = std::string("\0DriverEntry\0Limit\0", 19);
  // DriverEntry lies in section 1, which is .text because the null section is 0. Limit is SHN_ABS:
  // a plain number that does not move with the image.
  Link.Add({".symtab", SHT_SYMTAB, 0, 0, 8,
            Concatenated({Symbol(0, 0, 0), Symbol(1, 1, TextRva), Symbol(13, SHN_ABS, 0x100)}), 0,
            ".strtab"});
  Link.Add({".strtab", SHT_STRTAB, 0, 0, 1, std::vector<std::uint8_t>(Names.begin(), Names.end())});
  // The R_RISCV_HI20 entry puts an absolute value in an instruction, which is fine here because
  // symbol 2 is the constant Limit. AbsoluteAddressInAnInstruction points the same type at
  // DriverEntry and expects a refusal.
  Link.Add({".rela.text", SHT_RELA, 0, 0, 8,
            Concatenated(
                {Rela(TextRva, R_RISCV_PCREL_HI20, 1, 0), Rela(TextRva + 8, R_RISCV_HI20, 2, 0)}),
            0, ".symtab"})
      .Info = ".text";
  // Both sites are also in .rela.dyn. A site listed here alone is an absolute address that nothing
  // moves, which is what AbsoluteAddressThatNothingMoves sets up.
  Link.Add({".rela.data", SHT_RELA, 0, 0, 8,
            Concatenated({Rela(DataRva, R_RISCV_64, 1, 0x20), Rela(DataRva + 8, R_RISCV_64, 1, 0)}),
            0, ".symtab"})
      .Info = ".data";
  Link.ProgramHeaderTypes = {PT_LOAD, PT_LOAD};
  return Link;
}

// Pointers at Sites, to the code: the dynamic R_RISCV_RELATIVE of each, and the link's own
// R_RISCV_64 that shows it.
void SetPointers(ElfBuilder &Link, const std::vector<std::uint64_t> &Sites) {
  // This local Dynamic hides the function of the same name, which cannot be called by its plain
  // name in here.
  std::vector<std::vector<std::uint8_t>> Dynamic, Own;
  for (std::uint64_t Site : Sites) {
    Dynamic.push_back(Rela(Site, R_RISCV_RELATIVE, 0, TextRva));
    Own.push_back(Rela(Site, R_RISCV_64, 1, 0));
  }
  // Both tables are replaced as a whole, so an empty Sites leaves no pointers at all. Find is not
  // checked for null: Link must still have both sections.
  Link.Find(".rela.dyn")->Bytes = Concatenated(Dynamic);
  Link.Find(".rela.data")->Bytes = Concatenated(Own);
}

PeImage Written(const ElfBuilder &Link, const PeWriter::Options &Choices = {}) {
  const PeWriter::Result Result = PeWriter::WritePeImage(Link.Build(), Choices);
  // The fatal ASSERT macros work only in functions that return void, so this one uses EXPECT and
  // hands back an empty PeImage when reading fails; the caller's own checks then fail too.
  EXPECT_EQ(Result.Error, "");
  const std::optional<PeImage> Image = ReadPeImage(Result.Image);
  EXPECT_TRUE(Image) << "the output is no PE image";
  return Image.value_or(PeImage{});
}

// Reads eight bytes, lowest first, without a bounds check. At must come from a lookup that covers
// them, as the FileOffsetOf call for 16 bytes does for both pointers.
std::uint64_t Read64(const std::vector<std::uint8_t> &File, std::size_t At) {
  std::uint64_t Value = 0;
  for (unsigned Byte = 8; Byte > 0; Byte--) {
    Value = (Value << 8) | File[At + Byte - 1];
  }
  return Value;
}

TEST(PeWriter, TurnsALinkIntoAPe32PlusDriverOfCodeDataAndBaseRelocations) {
  PeWriter::Options Choices;
  Choices.MajorImageVersion = 1;
  Choices.MinorImageVersion = 3;
  const ElfBuilder Link = GoodLink();
  const PeWriter::Result Result = PeWriter::WritePeImage(Link.Build(), Choices);
  ASSERT_EQ(Result.Error, "");
  const std::optional<PeImage> Read = ReadPeImage(Result.Image);
  ASSERT_TRUE(Read);
  const PeImage &Image = *Read;
  EXPECT_EQ(Image.Machine, IMAGE_FILE_MACHINE_RISCV64);
  EXPECT_EQ(Image.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(Image.Subsystem, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(Image.AddressOfEntryPoint, TextRva);
  // A clock value here would make the output depend on when it was written.
  EXPECT_EQ(Image.TimeDateStamp, 0U);
  EXPECT_EQ(Image.MajorImageVersion, 1);
  EXPECT_EQ(Image.MinorImageVersion, 3);
  EXPECT_EQ(Image.SectionAlignment, 4096U);
  EXPECT_EQ(Image.FileAlignment, 512U);
  EXPECT_TRUE(Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
  EXPECT_TRUE(Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
  EXPECT_FALSE(Image.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);

  // The dynamic linking's tables are read, not loaded: code, data and relocations alone.
  ASSERT_EQ(Image.Sections.size(), 3U);
  const PeSection &Text = Image.Sections[0], &Data = Image.Sections[1], &Reloc = Image.Sections[2];
  EXPECT_EQ(Text.Name, ".text");
  EXPECT_EQ(Text.VirtualAddress, TextRva);
  EXPECT_EQ(Text.VirtualSize, 0x40U);
  EXPECT_TRUE(Text.Characteristics & IMAGE_SCN_MEM_EXECUTE);
  EXPECT_FALSE(Text.Characteristics & IMAGE_SCN_MEM_WRITE);
  EXPECT_EQ(Data.Name, ".data");
  EXPECT_EQ(Data.VirtualAddress, DataRva);
  EXPECT_EQ(Data.VirtualSize, 0x30U); // the zero-filled tail is memory, not file
  // Only the 0x10 bytes of .data need room in the file, rounded up to the file alignment of 512.
  EXPECT_EQ(Data.SizeOfRawData, 512U);
  EXPECT_TRUE(Data.Characteristics & IMAGE_SCN_MEM_WRITE);
  EXPECT_FALSE(Data.Characteristics & IMAGE_SCN_MEM_EXECUTE);
  EXPECT_EQ(Reloc.Name, ".reloc");
  // The data ends at 0x2030, so the next page is 0x3000. The ELF file's .rela.dyn had that address
  // too, but it is not carried over.
  EXPECT_EQ(Reloc.VirtualAddress, 0x3000U);
  // The relocations take one page from 0x3000, so the image ends at 0x4000.
  EXPECT_EQ(Image.SizeOfImage, 0x4000U);
  // One unit of 512 bytes each for the headers, .text, .data and .reloc.
  EXPECT_EQ(Result.Image.size(), 4 * 512U);

  // Each pointer holds the address as linked, which a DIR64 relocation moves with the image.
  ASSERT_TRUE(Image.RelocationBlocksWellFormed);
  ASSERT_EQ(Image.Relocations.size(), 2U);
  EXPECT_EQ(Image.Relocations[0].Rva, DataRva);
  EXPECT_EQ(Image.Relocations[1].Rva, DataRva + 8);
  for (const PeRelocation &Entry : Image.Relocations) {
    EXPECT_EQ(Entry.Type, IMAGE_REL_BASED_DIR64);
  }
  const std::optional<std::size_t> Pointers = FileOffsetOf(Image, DataRva, 16);
  ASSERT_TRUE(Pointers);
  // The base is taken from the image itself, so no particular value is fixed here. The pointers
  // are the base plus 0x1020 and plus 0x2010, the addends of the two dynamic relocations.
  EXPECT_EQ(Read64(Result.Image, *Pointers), Image.ImageBase + TextRva + 0x20);
  EXPECT_EQ(Read64(Result.Image, *Pointers + 8), Image.ImageBase + DataRva + 0x10);
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress, 0x3000U);
  // One block: 8 bytes of header and two 2-byte entries, already a multiple of four and so without
  // padding.
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 12U);

  // The same link gives the same bytes.
  EXPECT_EQ(PeWriter::WritePeImage(Link.Build(), Choices).Image, Result.Image);
}

TEST(PeWriter, WritesAnApplicationWhenAsked) {
  PeWriter::Options Choices;
  Choices.Subsystem = PeWriter::SubsystemEfiApplication;
  // 10 is the PE format's number for an EFI application. The default, as the test above shows, is
  // the boot service driver.
  EXPECT_EQ(Written(GoodLink(), Choices).Subsystem, 10);
}

// The good link with data over two pages, the sections after it moved past them.
ElfBuilder TwoPageDataLink() {
  ElfBuilder Link = GoodLink();
  Link.Find(".data")->Bytes = Filled(0x1010, 0);
  Link.Find(".bss")->Address = DataRva + 0x1010;
  Link.Find(".rela.dyn")->Address = 0x4000;
  Link.Find(".dynamic")->Address = 0x4048;
  Link.Find(".dynsym")->Address = 0x4088;
  Link.Find(".dynstr")->Address = 0x40A0;
  return Link;
}

// Sites in two pages: a block each, its size a multiple of four, padded with an ABSOLUTE entry.
TEST(PeWriter, GroupsBaseRelocationsByPage) {
  ElfBuilder Link = TwoPageDataLink();
  SetPointers(Link, {DataRva, DataRva + 0xFF8, DataRva + 0x1000});
  const PeImage Image = Written(Link);
  ASSERT_TRUE(Image.RelocationBlocksWellFormed);
  std::vector<std::pair<std::uint32_t, std::uint16_t>> Entries;
  for (const PeRelocation &Entry : Image.Relocations) {
    Entries.emplace_back(Entry.Type == IMAGE_REL_BASED_ABSOLUTE ? 0 : Entry.Rva, Entry.Type);
  }
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> Expected = {
      {0x2000, IMAGE_REL_BASED_DIR64},
      {0x2FF8, IMAGE_REL_BASED_DIR64},
      {0x3000, IMAGE_REL_BASED_DIR64},
      {0, IMAGE_REL_BASED_ABSOLUTE}};
  EXPECT_EQ(Entries, Expected);
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 12U + 12U);
}

// Blocks start at their page, wherever in it their first site lies: each block's page RVA is on
// a 4 KiB boundary, each entry the offset of its site in that page, and each site holds the
// address it was linked with.
TEST(PeWriter, EachRelocationBlockStartsAtItsPageWhereverItsFirstSiteLies) {
  ElfBuilder Link = TwoPageDataLink();
  const std::vector<std::uint64_t> Sites = {DataRva + 0x18, DataRva + 0x20, DataRva + 0x1008};
  SetPointers(Link, Sites);
  const PeWriter::Result Result = PeWriter::WritePeImage(Link.Build(), {});
  ASSERT_EQ(Result.Error, "");
  const std::optional<PeImage> Read = ReadPeImage(Result.Image);
  ASSERT_TRUE(Read);
  const PeImage &Image = *Read;
  ASSERT_TRUE(Image.RelocationBlocksWellFormed);
  std::vector<std::uint64_t> Patched;
  for (const PeRelocation &Entry : Image.Relocations) {
    if (Entry.Type != IMAGE_REL_BASED_ABSOLUTE) {
      EXPECT_EQ(Entry.Type, IMAGE_REL_BASED_DIR64);
      Patched.push_back(Entry.Rva);
    }
  }
  EXPECT_EQ(Patched, Sites);
  for (std::uint64_t Site : Sites) {
    const std::optional<std::size_t> At = FileOffsetOf(Image, static_cast<std::uint32_t>(Site), 8);
    ASSERT_TRUE(At) << Site;
    EXPECT_EQ(Read64(Result.Image, *At), Image.ImageBase + TextRva) << Site;
  }
  // The blocks themselves: a page RVA and a size, then the entries.
  const PeDataDirectory Directory = Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const std::optional<std::size_t> Blocks =
      FileOffsetOf(Image, Directory.VirtualAddress, Directory.Size);
  ASSERT_TRUE(Blocks);
  std::vector<std::uint64_t> Pages;
  for (std::size_t Offset = 0; Offset + 8 <= Directory.Size;) {
    const std::uint64_t Header = Read64(Result.Image, *Blocks + Offset);
    Pages.push_back(Header & 0xFFFFFFFFU);
    Offset += static_cast<std::size_t>(Header >> 32);
    if ((Header >> 32) == 0) {
      break;
    }
  }
  EXPECT_EQ(Pages, std::vector<std::uint64_t>({DataRva, DataRva + 0x1000}));
}

// Code that addresses everything relative to itself needs no relocations: no .reloc at all. A
// data section of zeros alone takes no room in the file.
TEST(PeWriter, WritesNoRelocationSectionWhereNothingIsRelocatedAndNoBytesForZeros) {
  ElfBuilder Link = GoodLink();
  SetPointers(Link, {});
  // Takes out DT_RELA, DT_RELASZ and DT_RELAENT as well, so that nothing describes the emptied
  // table.
  Link.Find(".dynamic")->Bytes = Dynamic(DT_NULL, 0);
  const PeImage Image = Written(Link);
  ASSERT_EQ(Image.Sections.size(), 2U);
  EXPECT_EQ(Image.Sections[1].Name, ".data");
  // In the first test the same section took 512 bytes, because pointers were written into its
  // zeros. Its size in memory is the same 0x30 in both.
  EXPECT_EQ(Image.Sections[1].SizeOfRawData, 0U);
  EXPECT_EQ(Image.Sections[1].VirtualSize, 0x30U);
  EXPECT_TRUE(Image.Relocations.empty());
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0U);
}

// One way to spoil a good link. Change edits a fresh GoodLink, and Reason is a piece of the
// expected error, not all of it. Name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct RefusalCase {
  const char *Name;
  std::function<void(ElfBuilder &)> Change;
  const char *Reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const RefusalCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class PeWriterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PeWriterRefusal, RefusesWithTheReasonAndWritesNothing) {
  ElfBuilder Link = GoodLink();
  GetParam().Change(Link);
  const PeWriter::Result Result = PeWriter::WritePeImage(Link.Build(), {});
  // An empty error fails here as well, since no Reason can be found in it.
  EXPECT_NE(Result.Error.find(GetParam().Reason), std::string::npos) << Result.Error;
  EXPECT_TRUE(Result.Image.empty());
}

// Eight zero bytes aligned to 8. At 0x2030, where most callers put it, it starts just past .bss,
// so it neither overlaps another section nor breaks its alignment.
ElfBuilderSection Section(const char *Name, std::uint32_t Type, std::uint64_t Flags,
                          std::uint64_t Address) {
  return {Name, Type, Flags, Address, 8, Filled(8, 0)};
}

void AddDynamicTag(ElfBuilder &Link, std::uint64_t Tag) {
  std::vector<std::uint8_t> &Bytes = Link.Find(".dynamic")->Bytes;
  const std::vector<std::uint8_t> Entry = Dynamic(Tag, 1);
  // The new entry goes first because DT_NULL ends the table: a tag added after it would not count
  // as part of the table.
  Bytes.insert(Bytes.begin(), Entry.begin(), Entry.end());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeWriterRefusal,
    ::testing::Values(
        RefusalCase{"NotElf", [](ElfBuilder &Link) { Link.Class = 0; },
                    "not a little-endian ELF64"},
        RefusalCase{"Elf32", [](ElfBuilder &Link) { Link.Class = 1; }, "not a little-endian ELF64"},
        RefusalCase{"BigEndian", [](ElfBuilder &Link) { Link.Encoding = 2; },
                    "not a little-endian ELF64"},
        RefusalCase{"OtherMachine", [](ElfBuilder &Link) { Link.Machine = 62; },
                    "for machine 62, not RISC-V"},
        RefusalCase{"NotPositionIndependent", [](ElfBuilder &Link) { Link.Type = 2; },
                    "not a position-independent executable (ET_DYN)"},
        RefusalCase{"AbsoluteRelocation",
                    [](ElfBuilder &Link) {
                      Link.Find(".rela.dyn")->Bytes = Rela(DataRva, R_RISCV_64, 0, TextRva);
                    },
                    "a dynamic relocation of type 2 at 0x2000: only R_RISCV_RELATIVE"},
        RefusalCase{"RelocationWithASymbol",
                    [](ElfBuilder &Link) {
                      Link.Find(".rela.dyn")->Bytes = Rela(DataRva, R_RISCV_RELATIVE, 1, 0);
                    },
                    "the relocation at 0x2000 refers to symbol 1"},
        RefusalCase{"Plt",
                    [](ElfBuilder &Link) {
                      Link.Add(Section(".plt", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1040));
                    },
                    "a procedure linkage table (section '.plt')"},
        RefusalCase{"GotPlt",
                    [](ElfBuilder &Link) {
                      Link.Add(Section(".got.plt", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x2030));
                    },
                    "a procedure linkage table (section '.got.plt')"},
        RefusalCase{
            "InterpreterSection",
            [](ElfBuilder &Link) { Link.Add(Section(".interp", SHT_PROGBITS, SHF_ALLOC, 0x2030)); },
            "an interpreter (section '.interp')"},
        RefusalCase{"InterpreterSegment",
                    [](ElfBuilder &Link) { Link.ProgramHeaderTypes.push_back(PT_INTERP); },
                    "an interpreter segment (PT_INTERP)"},
        RefusalCase{"ThreadLocalStorage",
                    [](ElfBuilder &Link) {
                      Link.Add(
                          Section(".tdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, 0x2030));
                    },
                    "thread-local storage (section '.tdata')"},
        RefusalCase{"InitArray",
                    [](ElfBuilder &Link) {
                      Link.Add(
                          Section(".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, 0x2030));
                    },
                    "constructors or destructors (section '.init_array')"},
        RefusalCase{"FiniArray",
                    [](ElfBuilder &Link) {
                      Link.Add(
                          Section(".fini_array", SHT_FINI_ARRAY, SHF_ALLOC | SHF_WRITE, 0x2030));
                    },
                    "constructors or destructors (section '.fini_array')"},
        RefusalCase{"NeededLibrary", [](ElfBuilder &Link) { AddDynamicTag(Link, DT_NEEDED); },
                    "a needed shared library (DT_NEEDED)"},
        RefusalCase{"TextRelocations", [](ElfBuilder &Link) { AddDynamicTag(Link, DT_TEXTREL); },
                    "relocations in code (DT_TEXTREL)"},
        RefusalCase{
            "UndefinedSymbol",
            [](ElfBuilder &Link) {
              Link.Find(".dynstr")->Bytes = {0, 'm', 'e', 'm', 'c', 'p', 'y', 0};
              Link.Find(".dynsym")->Bytes = Concatenated({Symbol(0, 0, 0), Symbol(1, 0, 0)});
            },
            "undefined symbol 'memcpy' in section '.dynsym'"},
        RefusalCase{"OverlappingSections",
                    [](ElfBuilder &Link) {
                      Link.Add(Section(".sdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x2008));
                    },
                    "section '.data' and section '.sdata' overlap"},
        RefusalCase{"UnalignedSection",
                    [](ElfBuilder &Link) {
                      Link.Add(Section(".sdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x2034));
                    },
                    "section '.sdata' at 0x2034 is not aligned to its 8 bytes"},
        RefusalCase{"CodeOffItsPage",
                    [](ElfBuilder &Link) {
                      Link.Find(".text")->Address = 0x1004;
                      Link.Entry = 0x1004;
                    },
                    "the image's .text would start at 0x1004"},
        RefusalCase{"CodeAndDataInOnePage",
                    [](ElfBuilder &Link) {
                      Link.Add(
                          Section(".text.late", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x2040));
                    },
                    "code and data share the pages from 0x2000"},
        RefusalCase{"CodeInTheHeadersPage",
                    [](ElfBuilder &Link) { Link.Find(".text")->Address = 0; },
                    "lies in the headers' page"},
        RefusalCase{"WritableCode",
                    [](ElfBuilder &Link) { Link.Find(".text")->Flags |= SHF_WRITE; },
                    "section '.text' is both writable and executable"},
        RefusalCase{"EntryOutsideTheCode", [](ElfBuilder &Link) { Link.Entry = DataRva; },
                    "the entry point 0x2000 lies outside the code"},
        RefusalCase{"RelocationOfZeroFilledData",
                    [](ElfBuilder &Link) {
                      SetPointers(Link, {DataRva + 0x10});
                    },
                    "the relocation at 0x2010 patches no bytes of a loaded section"},
        RefusalCase{"RelocationsOfTheSameBytes",
                    [](ElfBuilder &Link) {
                      SetPointers(Link, {DataRva, DataRva + 4});
                    },
                    "two relocations patch the bytes at 0x2004"},
        RefusalCase{"AbsoluteAddressThatNothingMoves",
                    [](ElfBuilder &Link) {
                      Link.Find(".rela.dyn")->Bytes = Rela(DataRva, R_RISCV_RELATIVE, 0, 0);
                    },
                    "an absolute address at 0x2008 ('DriverEntry') that no R_RISCV_RELATIVE"},
        RefusalCase{"AbsoluteAddressInAnInstruction",
                    [](ElfBuilder &Link) {
                      Link.Find(".rela.text")->Bytes = Rela(TextRva + 4, R_RISCV_HI20, 1, 0);
                    },
                    "an absolute address in an instruction or 32-bit word at 0x1004"},
        RefusalCase{"LinkRelocationsNotKept",
                    [](ElfBuilder &Link) {
                      Link.Find(".rela.text")->Type = SHT_PROGBITS;
                      Link.Find(".rela.data")->Type = SHT_PROGBITS;
                    },
                    "link with --emit-relocs"},
        RefusalCase{"NoCode", [](ElfBuilder &Link) { Link.Find(".text")->Flags = SHF_ALLOC; },
                    "no executable section"},
        // Relocations in a form the writer does not read would be lost: the image would not
        // move. Packed ones (ld.lld -z pack-relative-relocs, and Android's form) are refused
        // for what they are, as is an allocated section of any kind the writer does not know.
        RefusalCase{"PackedRelativeRelocations",
                    [](ElfBuilder &Link) {
                      Link.Find(".rela.dyn")->Bytes = {};
                      Link.Add({".relr.dyn", SHT_RELR, SHF_ALLOC, 0x3090, 8,
                                Concatenated({{0x00, 0x20, 0, 0, 0, 0, 0, 0}})});
                    },
                    "packed relocations (section '.relr.dyn', type 0x13): only RELA ones become "
                    "base relocations; link without -z pack-relative-relocs"},
        RefusalCase{"PackedRelativeRelocationsInTheDynamicTable",
                    [](ElfBuilder &Link) { AddDynamicTag(Link, DT_RELR); },
                    "packed relocations (dynamic tag 36)"},
        RefusalCase{"AndroidPackedRelocations",
                    [](ElfBuilder &Link) { Link.Find(".rela.dyn")->Type = SHT_ANDROID_RELA; },
                    "packed relocations (section '.rela.dyn', type 0x60000002)"},
        RefusalCase{"AllocatedSectionOfAnUnknownKind",
                    [](ElfBuilder &Link) {
                      Link.Add(Section(".vendor", SHT_LOUSER + 1, SHF_ALLOC, 0x2030));
                    },
                    "section '.vendor' of type 0x80000001 is neither code, data nor zero-filled "
                    "data"},
        RefusalCase{"SectionBeyondTheImagesReach",
                    [](ElfBuilder &Link) { Link.Find(".bss")->NoBitsSize = 1ULL << 40; },
                    "lies past the 256 MiB that an image may span"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PeWriter, RefusesFilesCutShort) {
  const std::vector<std::uint8_t> Whole = GoodLink().Build();
  // The first three lengths fall short of the 64-byte ELF header. The last cuts one byte off the
  // section headers, which end the file. The elements are spelled as std::size_t because the
  // braced list needs a single type.
  for (std::size_t Length : {std::size_t{0}, std::size_t{16}, std::size_t{63}, Whole.size() - 1}) {
    const std::vector<std::uint8_t> Cut(Whole.begin(),
                                        Whole.begin() + static_cast<std::ptrdiff_t>(Length));
    const PeWriter::Result Result = PeWriter::WritePeImage(Cut, {});
    // Any reason will do here, since the cuts hit different parts of the file.
    EXPECT_FALSE(Result.Error.empty()) << Length << " bytes";
    EXPECT_TRUE(Result.Image.empty());
  }
}

} // namespace
