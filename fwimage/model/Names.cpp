// SPDX-License-Identifier: MIT
// The words the model's users print for kinds, file types, section types and verdicts.

#include "FirmwareImage.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Uefi/Capsule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace FwImage {

namespace {

// Turns the model's enum values and raw type bytes into text through switches and fixed tables,
// and turns a region name typed by a user back into its number. ElementTypeName is the common
// entry for an element's type: it picks the file, section or region lookup by kind, and names a
// volume by its file system's GUID. A value that a table lacks still gets text, either a generic
// word or its number. Nothing here keeps state, so calls may come in any order.
std::string Numbered(const char *Prefix, std::uint8_t Type) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  return std::string(Prefix) + "0x" + Digits[Type >> 4] + Digits[Type & 0xF];
}

std::string HexWord(std::uint32_t Value) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Text;
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    Text += Digits[(Value >> Shift) & 0xF];
  }
  return "0x" + Text;
}

} // namespace

const char *KindName(ElementKind Kind) {
  switch (Kind) {
  case ElementKind::Image:
    return "image";
  case ElementKind::Volume:
    return "volume";
  case ElementKind::File:
    return "file";
  case ElementKind::Section:
    return "section";
  case ElementKind::FreeSpace:
    return "free-space";
  case ElementKind::Padding:
    return "padding";
  case ElementKind::Region:
    return "region";
  case ElementKind::Capsule:
    return "capsule";
  case ElementKind::EmbeddedDriver:
    return "embedded-driver";
  case ElementKind::Payload:
    return "payload";
  case ElementKind::VendorCode:
    return "vendor-code";
  }
  return "element";
}

namespace {

// The regions that the descriptor names, by number.
constexpr std::array<const char *, 5> RegionNames = {"descriptor", "BIOS", "ME", "GbE", "PDR"};

} // namespace

std::string RegionName(unsigned Number) {
  // The table index is the region number, so the order of RegionNames matters: 1 gives "BIOS",
  // while 5 is past the table and gives "region 5".
  return Number < RegionNames.size() ? RegionNames[Number] : "region " + std::to_string(Number);
}

// Takes a table name in either case or a decimal number of one or two digits: "bios" gives 1 and
// "07" gives 7, but "region 7" gives nothing.
std::optional<unsigned> RegionNumber(const std::string &Name) {
  for (unsigned Number = 0; Number < RegionNames.size(); Number++) {
    const std::string Known = RegionNames[Number];
    // The sizes must be compared first: this form of std::equal takes no end for Name and would
    // read past a shorter one.
    if (Known.size() == Name.size() &&
        std::equal(Known.begin(), Known.end(), Name.begin(), [](char A, char B) {
          // std::tolower is undefined for negative values, which a plain char above 0x7F can be.
          return std::tolower(static_cast<unsigned char>(A)) ==
                 std::tolower(static_cast<unsigned char>(B));
        })) {
      return Number;
    }
  }
  // The empty test is needed because all_of holds for an empty range and stoul would then throw.
  // Two digits at most keep stoul from overflowing.
  if (Name.empty() || Name.size() > 2 ||
      !std::all_of(Name.begin(), Name.end(), [](char C) { return C >= '0' && C <= '9'; })) {
    return std::nullopt;
  }
  const unsigned Number = static_cast<unsigned>(std::stoul(Name));
  return Number < MostRegions ? std::optional<unsigned>(Number) : std::nullopt;
}

std::string WithArticle(const std::string &Noun) {
  // "an MM file", "an OEM file", "a PEIM file": by the sound of the first letter.
  const bool Vowel =
      !Noun.empty() &&
      (std::string("aeiouAEIOU").find(Noun[0]) != std::string::npos || Noun.starts_with("MM"));
  return (Vowel ? "an " : "a ") + Noun;
}

// The array's count must match its rows. A spare row would be type 0 with a null name, and looking
// up type 0 would build a string from null. An unlisted byte such as 0xC3 gives "type 0xC3".
std::string FileTypeName(std::uint8_t Type) {
  static constexpr std::array<std::pair<std::uint8_t, const char *>, 16> Names = {{
      {EFI_FV_FILETYPE_RAW, "raw"},
      {EFI_FV_FILETYPE_FREEFORM, "freeform"},
      {EFI_FV_FILETYPE_SECURITY_CORE, "SEC core"},
      {EFI_FV_FILETYPE_PEI_CORE, "PEI core"},
      {EFI_FV_FILETYPE_DXE_CORE, "DXE core"},
      {EFI_FV_FILETYPE_PEIM, "PEIM"},
      {EFI_FV_FILETYPE_DRIVER, "DXE driver"},
      {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "PEIM and DXE driver"},
      {EFI_FV_FILETYPE_APPLICATION, "application"},
      {EFI_FV_FILETYPE_MM, "MM"},
      {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "volume image"},
      {EFI_FV_FILETYPE_COMBINED_MM_DXE, "MM and DXE"},
      {EFI_FV_FILETYPE_MM_CORE, "MM core"},
      {EFI_FV_FILETYPE_MM_STANDALONE, "standalone MM"},
      {EFI_FV_FILETYPE_MM_CORE_STANDALONE, "standalone MM core"},
      {EFI_FV_FILETYPE_FFS_PAD, "pad"},
  }};
  for (const auto &[Known, Name] : Names) {
    if (Known == Type) {
      return Name;
    }
  }
  return Numbered("type ", Type);
}

// Section types are numbered apart from file types, so the same byte means different things in the
// two tables: 0x02 is a GUID-defined section but a freeform file.
std::string SectionTypeName(std::uint8_t Type) {
  static constexpr std::array<std::pair<std::uint8_t, const char *>, 15> Names = {{
      {EFI_SECTION_COMPRESSION, "compression"},
      {EFI_SECTION_GUID_DEFINED, "GUID-defined"},
      {EFI_SECTION_DISPOSABLE, "disposable"},
      {EFI_SECTION_PE32, "PE32"},
      {EFI_SECTION_PIC, "PIC"},
      {EFI_SECTION_TE, "TE"},
      {EFI_SECTION_DXE_DEPEX, "DXE dependency"},
      {EFI_SECTION_VERSION, "version"},
      {EFI_SECTION_USER_INTERFACE, "user interface"},
      {EFI_SECTION_COMPATIBILITY16, "compatibility16"},
      {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, "volume image"},
      {EFI_SECTION_FREEFORM_SUBTYPE_GUID, "freeform subtype GUID"},
      {EFI_SECTION_RAW, "raw"},
      {EFI_SECTION_PEI_DEPEX, "PEI dependency"},
      {EFI_SECTION_MM_DEPEX, "MM dependency"},
  }};
  for (const auto &[Known, Name] : Names) {
    if (Known == Type) {
      return Name;
    }
  }
  return Numbered("type ", Type);
}

std::string ElementTypeName(ElementKind Kind, std::uint8_t Type,
                            const std::optional<Guid> &FileSystem) {
  switch (Kind) {
  case ElementKind::File:
    return FileTypeName(Type);
  case ElementKind::Section:
    return SectionTypeName(Type);
  case ElementKind::Volume:
    // A volume's Type is ignored. A file system without a known name shows as its GUID text, and a
    // volume without a file system GUID gives an empty string.
    return FileSystem ? KnownGuidName(*FileSystem).value_or(FileSystem->Text()) : "";
  case ElementKind::Region:
    return RegionName(Type);
  default:
    return "";
  }
}

// State bits accumulate over a file's life, so the highest one set tells its present state, and
// the table must stay ordered from highest to lowest. 0x07 gives "valid", and 0x17 gives "deleted"
// although the valid bit is still set. A set bit must mean "reached": a byte from flash that
// erases to ones has to be inverted before it comes here.
const char *FileStateName(std::uint8_t State) {
  static constexpr std::pair<EFI_FFS_FILE_STATE, const char *> Highest[] = {
      {EFI_FILE_HEADER_INVALID, "header invalid"},
      {EFI_FILE_DELETED, "deleted"},
      {EFI_FILE_MARKED_FOR_UPDATE, "marked for update"},
      {EFI_FILE_DATA_VALID, "valid"},
      {EFI_FILE_HEADER_VALID, "header valid"},
      {EFI_FILE_HEADER_CONSTRUCTION, "under construction"}};
  for (const auto &[Bit, Name] : Highest) {
    if (State & Bit) {
      return Name;
    }
  }
  return "unwritten";
}

FileChoice FileChoice::FromText(const std::string &Text) {
  if (const std::optional<Guid> Id = Guid::Parse(Text)) {
    return FileChoice(*Id);
  }
  return FileChoice(Text);
}

bool FileChoice::Matches(const Element &File) const {
  // No name chooses the files that have none.
  return File.Kind == ElementKind::File &&
         (Id ? File.Id == Id : !UiName.empty() && File.Name == UiName);
}

std::string FileChoice::Text() const {
  return Id ? Id->Text() : "\"" + UiName + "\"";
}

std::vector<FileChoice> FileChoices(const std::vector<Guid> &Ids) {
  return {Ids.begin(), Ids.end()};
}

// A file marked for update still counts as live, because its data stays valid until it is deleted:
// 0x0F is live, 0x1F is not.
bool FileIsLive(std::uint8_t State) {
  constexpr std::uint8_t Gone = EFI_FILE_HEADER_INVALID | EFI_FILE_DELETED;
  return (State & EFI_FILE_DATA_VALID) != 0 && (State & Gone) == 0;
}

const char *Crc32VerdictName(Crc32Verdict Verdict) {
  switch (Verdict) {
  case Crc32Verdict::Match:
    return "match";
  case Crc32Verdict::Mismatch:
    return "mismatch";
  case Crc32Verdict::Malformed:
    return "malformed";
  case Crc32Verdict::RefusedByDriver:
    return "refused by the driver";
  }
  return "unknown";
}

const char *SignatureVerdictName(SignatureVerdict Verdict) {
  switch (Verdict) {
  case SignatureVerdict::Valid:
    return "valid";
  case SignatureVerdict::Invalid:
    return "invalid";
  case SignatureVerdict::NotChecked:
    break;
  }
  return "not checked";
}

std::vector<std::string> CapsuleFlagNames(std::uint32_t Flags) {
  static constexpr std::pair<std::uint32_t, const char *> Known[] = {
      {CAPSULE_FLAGS_PERSIST_ACROSS_RESET, "persist across reset"},
      {CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, "populate system table"},
      {CAPSULE_FLAGS_INITIATE_RESET, "initiate reset"}};
  constexpr std::uint32_t GuidSpecific = 0xFFFF;
  std::vector<std::string> Names;
  std::uint32_t Rest = Flags;
  for (const auto &[Bit, Name] : Known) {
    if (Flags & Bit) {
      Names.emplace_back(Name);
      Rest &= ~Bit;
    }
  }
  if (Rest & GuidSpecific) {
    Names.push_back("GUID-specific " + HexWord(Rest & GuidSpecific));
  }
  if (Rest & ~GuidSpecific) {
    Names.push_back("reserved " + HexWord(Rest & ~GuidSpecific));
  }
  return Names;
}

const char *EncodingName(Encoding Of) {
  switch (Of) {
  case Encoding::Lzma:
    return "LZMA";
  case Encoding::StandardCompression:
    return "standard-compression";
  case Encoding::Brotli:
    return "Brotli";
  }
  return "unknown";
}

const char *VariantName(std::optional<StandardCompressionVariant> Variant) {
  if (!Variant) {
    return "either";
  }
  // Any variant other than Efi11 prints as "large-window", so a new enumerator would need its own
  // case here.
  return *Variant == StandardCompressionVariant::Efi11 ? "EFI 1.1" : "large-window";
}

} // namespace FwImage
