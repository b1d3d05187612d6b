// Reads the built driver image and checks what the firmware's loader and a platform's security
// policy rely on: format, subsystem, entry point, no imports, relocatability, alignment, W^X,
// NX compatibility, no unwind or debug data, and the version it carries.

#include "PeImage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// The entry's address from the linker map, as an RVA.
std::optional<std::uint32_t> EntryRvaFromMap(const std::string &MapPath, const char *Symbol) {
  std::ifstream Map(MapPath);
  std::string Line;
  unsigned long long Base = 0;
  while (std::getline(Map, Line)) {
    std::istringstream Words(Line);
    std::string First, Second, Third;
    Words >> First >> Second >> Third;
    if (Line.find("Preferred load address is") != std::string::npos) {
      Base = std::stoull(Line.substr(Line.rfind(' ') + 1), nullptr, 16);
    } else if (Second == Symbol) {
      return static_cast<std::uint32_t>(std::stoull(Third, nullptr, 16) - Base);
    }
  }
  return std::nullopt;
}

// Every image the project ships: the default, and the one that also publishes the
// configuration-table entry, for x64 and for AArch64. Each keeps every property.
struct DriverImageCase {
  const char *Name;
  const char *Path;
  std::uint16_t Machine;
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

TEST_P(DriverImageTest, IsAPe32PlusBootServiceDriverForItsProcessor) {
  EXPECT_EQ(Image.Machine, GetParam().Machine);
  EXPECT_EQ(Image.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_TRUE(Image.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
  EXPECT_FALSE(Image.Characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(Image.Subsystem, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
}

TEST_P(DriverImageTest, EntryPointIsDriverEntry) {
  const std::optional<std::uint32_t> Entry =
      EntryRvaFromMap(std::string(GetParam().Path) + ".map", "DriverEntry");
  ASSERT_TRUE(Entry) << "DriverEntry (unmangled) is not in the linker map";
  EXPECT_EQ(Image.AddressOfEntryPoint, *Entry);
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

INSTANTIATE_TEST_SUITE_P(
    Images, DriverImageTest,
    ::testing::Values(
        DriverImageCase{"Default", CRC32_DRIVER_IMAGE, IMAGE_FILE_MACHINE_AMD64},
        DriverImageCase{"ConfigEntry", CRC32_CONFIG_ENTRY_DRIVER_IMAGE, IMAGE_FILE_MACHINE_AMD64},
        DriverImageCase{"DefaultAArch64", CRC32_DRIVER_IMAGE_AARCH64, IMAGE_FILE_MACHINE_ARM64},
        DriverImageCase{"ConfigEntryAArch64", CRC32_CONFIG_ENTRY_DRIVER_IMAGE_AARCH64,
                        IMAGE_FILE_MACHINE_ARM64}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PeImageReader, RejectsWhatIsNotAnImage) {
  EXPECT_FALSE(ReadPeImage({}));
  EXPECT_FALSE(ReadPeImage(std::vector<std::uint8_t>(64, 0)));
  std::vector<std::uint8_t> Truncated = ReadFileBytes(CRC32_DRIVER_IMAGE);
  Truncated.resize(0x90);
  EXPECT_FALSE(ReadPeImage(Truncated));
}

} // namespace
