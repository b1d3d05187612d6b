// SPDX-License-Identifier: MIT
// Reads the built driver images and checks what the firmware's loader and a platform's security
// policy rely on: format, subsystem, entry point, no imports, relocatability and every base
// relocation, alignment, W^X, NX compatibility, no unwind or debug data, the version it
// carries, and its size.

#include "PeImage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The entry's address from the linker map, as an RVA: lld-link's map ("0001:00000000
// DriverEntry 0000000140001000 f i DriverEntry.obj" after the preferred load address), or for
// RISC-V 64 ld.lld's ("1000 1000 76 1 DriverEntry": address, load address, size, alignment,
// symbol), where ELF addresses are the image's RVAs.
std::optional<std::uint32_t> EntryRvaFromMap(const std::string &MapPath, const char *Symbol) {
  std::ifstream Map(MapPath);
  std::string Line;
  unsigned long long Base = 0;
  while (std::getline(Map, Line)) {
    std::istringstream Words(Line);
    std::string First, Second, Third, Fourth, Fifth, Sixth;
    Words >> First >> Second >> Third >> Fourth >> Fifth >> Sixth;
    if (Line.find("Preferred load address is") != std::string::npos) {
      Base = std::stoull(Line.substr(Line.rfind(' ') + 1), nullptr, 16);
    } else if (Second == Symbol) {
      return static_cast<std::uint32_t>(std::stoull(Third, nullptr, 16) - Base);
    } else if (Fifth == Symbol && Sixth.empty()) {
      return static_cast<std::uint32_t>(std::stoull(First, nullptr, 16));
    }
  }
  return std::nullopt;
}

// The linker map's line for a section contribution ("0002:00000004 00000020H .rdata DATA"):
// the classes of every contribution named Name.
std::vector<std::string> ContributionClasses(const std::string &MapPath, const char *Name) {
  std::ifstream Map(MapPath);
  std::string Line;
  std::vector<std::string> Classes;
  while (std::getline(Map, Line)) {
    std::istringstream Words(Line);
    std::string Place, Length, Contribution, Class;
    Words >> Place >> Length >> Contribution >> Class;
    if (Contribution == Name && !Length.empty() && Length.back() == 'H') {
      Classes.push_back(Class);
    }
  }
  return Classes;
}

// What each processor's images are: the PE format and machine its UEFI binding names, the
// name its C convention gives DriverEntry in the map, and the one kind of base relocation its
// addresses need.
struct ProcessorFormat {
  std::uint16_t Machine;
  std::uint16_t Magic;
  const char *EntrySymbol;
  std::uint16_t RelocationType;
  bool ThumbCode;
};
constexpr ProcessorFormat X64 = {IMAGE_FILE_MACHINE_AMD64, IMAGE_NT_OPTIONAL_HDR64_MAGIC,
                                 "DriverEntry", IMAGE_REL_BASED_DIR64, false};
constexpr ProcessorFormat AArch64 = {IMAGE_FILE_MACHINE_ARM64, IMAGE_NT_OPTIONAL_HDR64_MAGIC,
                                     "DriverEntry", IMAGE_REL_BASED_DIR64, false};
constexpr ProcessorFormat Ia32 = {IMAGE_FILE_MACHINE_I386, IMAGE_NT_OPTIONAL_HDR32_MAGIC,
                                  "_DriverEntry", IMAGE_REL_BASED_HIGHLOW, false};
// On Arm addresses are words of literal pools, not MOVW/MOVT pairs: U-Boot's loader refuses
// the relocation of such a pair.
constexpr ProcessorFormat Arm = {IMAGE_FILE_MACHINE_ARMTHUMB_MIXED, IMAGE_NT_OPTIONAL_HDR32_MAGIC,
                                 "DriverEntry", IMAGE_REL_BASED_HIGHLOW, true};
// RISC-V 64, written by the project's PE writer from ld.lld's ELF executable.
constexpr ProcessorFormat RiscV64 = {IMAGE_FILE_MACHINE_RISCV64, IMAGE_NT_OPTIONAL_HDR64_MAGIC,
                                     "DriverEntry", IMAGE_REL_BASED_DIR64, false};

// Every image the project ships: the default, and the one that also publishes the
// configuration-table entry, for each processor. Each keeps every property, at the size it
// has at its floor (a block of headers and one block a section).
struct DriverImageCase {
  const char *Name;
  const char *Path;
  ProcessorFormat Format;
  std::size_t Bytes;
};

void PrintTo(const DriverImageCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class DriverImageTest : public ::testing::TestWithParam<DriverImageCase> {
protected:
  void SetUp() override {
    File = ReadFileBytes(GetParam().Path);
    ASSERT_FALSE(File.empty()) << "no image at " << GetParam().Path;
    std::optional<PeImage> Parsed = ReadPeImage(File);
    ASSERT_TRUE(Parsed) << "not a PE image";
    Image = *Parsed;
    RecordProperty("ImageBytes", static_cast<int>(File.size()));
  }

  const PeSection *Find(const std::string &Name) const {
    for (const PeSection &Section : Image.Sections) {
      if (Section.Name == Name) {
        return &Section;
      }
    }
    return nullptr;
  }

  std::vector<std::uint8_t> File;
  PeImage Image = {};
};

TEST_P(DriverImageTest, IsABootServiceDriverInTheFormatOfItsProcessor) {
  EXPECT_EQ(Image.Machine, GetParam().Format.Machine);
  EXPECT_EQ(Image.Magic, GetParam().Format.Magic);
  EXPECT_TRUE(Image.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
  EXPECT_FALSE(Image.Characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(Image.Subsystem, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
}

TEST_P(DriverImageTest, EntryPointIsDriverEntry) {
  const std::optional<std::uint32_t> Entry =
      EntryRvaFromMap(std::string(GetParam().Path) + ".map", GetParam().Format.EntrySymbol);
  ASSERT_TRUE(Entry) << GetParam().Format.EntrySymbol << " is not in the linker map";
  // A Thumb function is entered at its address with bit 0 set.
  const std::uint32_t ThumbBit = GetParam().Format.ThumbCode ? 1 : 0;
  EXPECT_EQ(Image.AddressOfEntryPoint, *Entry | ThumbBit);
}

TEST_P(DriverImageTest, ImportsNothing) {
  ASSERT_GT(Image.DataDirectories.size(), static_cast<size_t>(IMAGE_DIRECTORY_ENTRY_IAT));
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_IMPORT].Size, 0U);
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_IAT].Size, 0U);
  EXPECT_EQ(Find(".idata"), nullptr);
}

// The loader may place the image anywhere: relocations are not stripped, and a .reloc section,
// if there is one, is not empty. Code without absolute addresses needs no relocations at all.
TEST_P(DriverImageTest, IsRelocatable) {
  EXPECT_FALSE(Image.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
  EXPECT_TRUE(Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
  const PeSection *Reloc = Find(".reloc");
  const PeDataDirectory &Directory = Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Reloc == nullptr) {
    EXPECT_EQ(Directory.Size, 0U);
  } else {
    EXPECT_GT(Reloc->VirtualSize, 0U);
    EXPECT_GT(Directory.Size, 0U);
  }
}

// The address a relocation fixes, as the image holds it before the loader moves it.
std::optional<std::uint64_t> RelocatedAddress(const std::vector<std::uint8_t> &File,
                                              const PeImage &Image, const PeRelocation &Entry) {
  auto Get = [&](std::size_t Offset, std::size_t Length) {
    std::uint64_t Value = 0;
    for (std::size_t Index = Length; Index > 0; Index--) {
      Value = (Value << 8) | File[Offset + Index - 1];
    }
    return Value;
  };
  const std::uint32_t Width = Entry.Type == IMAGE_REL_BASED_HIGHLOW ? 4 : 8;
  const std::optional<std::size_t> At = FileOffsetOf(Image, Entry.Rva, Width);
  if (!At) {
    return std::nullopt;
  }
  return Get(*At, Width);
}

// Each base relocation is of the one kind the processor's addresses need (or padding), patches
// bytes that the file holds, and fixes an address that lies in a section of the image. On Arm an
// address into code is a Thumb code address (bit 0 set): a constant merged into the code would
// be addressed one byte too high.
TEST_P(DriverImageTest, EveryBaseRelocationFixesAnAddressInsideTheImage) {
  ASSERT_TRUE(Image.RelocationBlocksWellFormed);
  for (const PeRelocation &Entry : Image.Relocations) {
    if (Entry.Type == IMAGE_REL_BASED_ABSOLUTE) {
      continue;
    }
    ASSERT_EQ(Entry.Type, GetParam().Format.RelocationType) << "at RVA " << Entry.Rva;
    const std::optional<std::uint64_t> Address = RelocatedAddress(File, Image, Entry);
    ASSERT_TRUE(Address) << "no address to fix at RVA " << Entry.Rva;
    ASSERT_GE(*Address, Image.ImageBase) << "at RVA " << Entry.Rva;
    const std::uint64_t Target = *Address - Image.ImageBase;
    const PeSection *Holder = nullptr;
    for (const PeSection &Section : Image.Sections) {
      if (Target >= Section.VirtualAddress &&
          Target < static_cast<std::uint64_t>(Section.VirtualAddress) + Section.VirtualSize) {
        Holder = &Section;
      }
    }
    ASSERT_NE(Holder, nullptr) << "RVA " << Entry.Rva << " fixes " << Target
                               << ", outside every section";
    if (GetParam().Format.ThumbCode && (Holder->Characteristics & IMAGE_SCN_MEM_EXECUTE)) {
      EXPECT_EQ(Target & 1, 1U) << "RVA " << Entry.Rva << " addresses code as data";
    }
  }
  if (Image.Relocations.empty()) {
    EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0U);
  }
}

// On Arm the linker's read-only data joins the data section, never the code.
TEST(ArmDriverImage, ReadOnlyDataStaysOutOfThumbCode) {
  for (const char *Path : {CRC32_DRIVER_IMAGE_ARM, CRC32_CONFIG_ENTRY_DRIVER_IMAGE_ARM}) {
    const std::vector<std::string> Classes =
        ContributionClasses(std::string(Path) + ".map", ".rdata");
    ASSERT_FALSE(Classes.empty()) << "the map of " << Path << " shows no read-only data";
    for (const std::string &Class : Classes) {
      EXPECT_EQ(Class, "DATA") << Path;
    }
  }
}

TEST_P(DriverImageTest, SectionsAreAlignedToPagesInMemoryAndSectorsOnDisk) {
  EXPECT_EQ(Image.SectionAlignment, 4096U);
  EXPECT_EQ(Image.FileAlignment, 512U);
  EXPECT_EQ(Image.SizeOfHeaders % 512, 0U);
  EXPECT_EQ(Image.SizeOfImage % 4096, 0U);
  for (const PeSection &Section : Image.Sections) {
    EXPECT_EQ(Section.VirtualAddress % 4096, 0U) << Section.Name;
    EXPECT_EQ(Section.PointerToRawData % 512, 0U) << Section.Name;
    EXPECT_EQ(Section.SizeOfRawData % 512, 0U) << Section.Name;
  }
}

TEST_P(DriverImageTest, NoSectionIsBothWritableAndExecutableAndNxIsDeclared) {
  EXPECT_TRUE(Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
  for (const PeSection &Section : Image.Sections) {
    const bool Writable = Section.Characteristics & IMAGE_SCN_MEM_WRITE;
    const bool Executable = Section.Characteristics & IMAGE_SCN_MEM_EXECUTE;
    EXPECT_FALSE(Writable && Executable) << Section.Name;
  }
}

TEST_P(DriverImageTest, CarriesNoUnwindOrDebugData) {
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_EXCEPTION].Size, 0U);
  EXPECT_EQ(Image.DataDirectories[IMAGE_DIRECTORY_ENTRY_DEBUG].Size, 0U);
  for (const PeSection &Section : Image.Sections) {
    const bool UnwindOrDebug = Section.Name == ".pdata" || Section.Name == ".xdata" ||
                               Section.Name.rfind(".debug", 0) == 0;
    if (UnwindOrDebug) {
      EXPECT_TRUE(Section.Characteristics & IMAGE_SCN_MEM_DISCARDABLE) << Section.Name;
    }
  }
}

// A timestamp would make every link differ.
TEST_P(DriverImageTest, StampsNoTimeAndCarriesTheProjectVersion) {
  EXPECT_EQ(Image.TimeDateStamp, 0U);
  EXPECT_EQ(Image.MajorImageVersion, CRC32_VERSION_MAJOR);
  EXPECT_EQ(Image.MinorImageVersion, CRC32_VERSION_MINOR);
}

// The default image at its floor: one 512-byte block of headers and one 512-byte section of
// code and constants; its variable takes no room in the file.
TEST(DriverImageSize, TheDefaultImageIsOneKibibyte) {
  EXPECT_EQ(ReadFileBytes(CRC32_DRIVER_IMAGE).size(), 1024U);
}

// Each image at the size it has at its floor: a block of headers, then one 512-byte block for
// each block of code, of constants where they cannot join the code (Arm), and of relocations
// (the 32-bit processors address their data absolutely). A variable without an initial value
// takes no room in the file. RISC-V 64's code, compressed instructions and all, takes two
// blocks in each image.
TEST_P(DriverImageTest, HasTheSizeOfItsFloor) {
  EXPECT_EQ(File.size(), GetParam().Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Images, DriverImageTest,
    ::testing::Values(
        DriverImageCase{"Default", CRC32_DRIVER_IMAGE, X64, 1024},
        DriverImageCase{"ConfigEntry", CRC32_CONFIG_ENTRY_DRIVER_IMAGE, X64, 1536},
        DriverImageCase{"Strict", CRC32_STRICT_DRIVER_IMAGE, X64, 1536},
        DriverImageCase{"DefaultAArch64", CRC32_DRIVER_IMAGE_AARCH64, AArch64, 1536},
        DriverImageCase{"ConfigEntryAArch64", CRC32_CONFIG_ENTRY_DRIVER_IMAGE_AARCH64, AArch64,
                        2048},
        DriverImageCase{"StrictAArch64", CRC32_STRICT_DRIVER_IMAGE_AARCH64, AArch64, 2048},
        DriverImageCase{"DefaultIa32", CRC32_DRIVER_IMAGE_IA32, Ia32, 1536},
        DriverImageCase{"ConfigEntryIa32", CRC32_CONFIG_ENTRY_DRIVER_IMAGE_IA32, Ia32, 2048},
        DriverImageCase{"StrictIa32", CRC32_STRICT_DRIVER_IMAGE_IA32, Ia32, 2048},
        DriverImageCase{"DefaultArm", CRC32_DRIVER_IMAGE_ARM, Arm, 2048},
        DriverImageCase{"ConfigEntryArm", CRC32_CONFIG_ENTRY_DRIVER_IMAGE_ARM, Arm, 2560},
        DriverImageCase{"StrictArm", CRC32_STRICT_DRIVER_IMAGE_ARM, Arm, 2560},
        DriverImageCase{"DefaultRiscV64", CRC32_DRIVER_IMAGE_RISCV64, RiscV64, 1536},
        DriverImageCase{"ConfigEntryRiscV64", CRC32_CONFIG_ENTRY_DRIVER_IMAGE_RISCV64, RiscV64,
                        1536},
        DriverImageCase{"StrictRiscV64", CRC32_STRICT_DRIVER_IMAGE_RISCV64, RiscV64, 1536}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PeImageReader, RejectsWhatIsNotAnImage) {
  EXPECT_FALSE(ReadPeImage({}));
  EXPECT_FALSE(ReadPeImage(std::vector<std::uint8_t>(64, 0)));
  std::vector<std::uint8_t> Truncated = ReadFileBytes(CRC32_DRIVER_IMAGE);
  Truncated.resize(0x90);
  EXPECT_FALSE(ReadPeImage(Truncated));
}

} // namespace
