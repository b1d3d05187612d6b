// Changes one payload byte of a guarded file in a firmware image and leaves its CRC as it was:
// the low bit of the first data byte of the raw section inside the file's CRC32 GUIDed section.
// Everything around it (the file's checksum, its volume, an enclosing LZMA section) is written
// anew by the model, so that only the CRC tells.
//
// usage: crc32_tamper_flash_file IMAGE OUTPUT FILE-GUID

#include "Edit.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

constexpr std::uint8_t RawSectionType = 0x19;
constexpr std::size_t RawSectionHeader = 4;

// The file's CRC32 section, and the raw section directly inside it.
struct Target {
  const FwImage::Element *Crc32 = nullptr;
  const FwImage::Element *Raw = nullptr;
};

Target FindTarget(const FwImage::Element &File) {
  for (const FwImage::Element &Section : File.Children) {
    if (!Section.Crc32) {
      continue;
    }
    for (const FwImage::Element &Inner : Section.Children) {
      if (Inner.Kind == FwImage::ElementKind::Section && Inner.Type == RawSectionType &&
          Inner.Bytes.size() > RawSectionHeader) {
        return {&Section, &Inner};
      }
    }
  }
  return {};
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  const std::optional<FwImage::Guid> Name =
      ArgumentCount == 4 ? FwImage::Guid::Parse(Arguments[3]) : std::nullopt;
  if (!Name) {
    std::cerr << "usage: crc32_tamper_flash_file IMAGE OUTPUT FILE-GUID\n";
    return 2;
  }
  std::ifstream Input(Arguments[1], std::ios::binary);
  FwImage::Bytes Data(std::filesystem::file_size(Arguments[1]));
  Input.read(reinterpret_cast<char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(std::move(Data));
  const std::vector<const FwImage::Element *> Files = FwImage::FindFiles(Image.Root, *Name);
  const Target Found = Files.size() == 1 ? FindTarget(*Files[0]) : Target();
  if (Found.Raw == nullptr) {
    std::cerr << "no guarded raw section in file " << Name->Text() << "\n";
    return 1;
  }
  // The CRC32 section is replaced whole, so that its CRC is not written anew.
  FwImage::Bytes Tampered(Found.Crc32->Bytes.begin(), Found.Crc32->Bytes.end());
  Tampered[Found.Raw->Offset - Found.Crc32->Offset + RawSectionHeader] ^= 0x01;
  const FwImage::OrError<FwImage::Bytes> Edited =
      FwImage::RebuildWith(Image, {{Found.Crc32, Tampered}});
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Edited)) {
    std::cerr << Refusal->Message << "\n";
    return 1;
  }
  const FwImage::Bytes &Out = std::get<FwImage::Bytes>(Edited);
  std::ofstream(Arguments[2], std::ios::binary)
      .write(reinterpret_cast<const char *>(Out.data()), static_cast<std::streamsize>(Out.size()));
  return 0;
}
