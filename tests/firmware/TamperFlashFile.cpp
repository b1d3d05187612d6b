// SPDX-License-Identifier: MIT
// Changes one payload byte of a guarded file in a firmware image and leaves its CRC as it was:
// the low bit of the byte at OFFSET (default 0) of the data of the first section of TYPE
// (default raw, 0x19) inside the file's CRC32 GUIDed section. Everything around it (the file's
// checksum, its volume, an enclosing LZMA section) is written anew by the model, so that only
// the CRC tells.
//
// usage: crc32_tamper_flash_file IMAGE OUTPUT FILE-GUID [TYPE OFFSET]

#include "Edit.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr unsigned long RawSectionType = 0x19;
constexpr std::size_t SectionHeader = 4;

// The file's CRC32 section, and the section of the type asked directly inside it.
struct Target {
  const FwImage::Element *Crc32 = nullptr;
  const FwImage::Element *Inner = nullptr;
};

Target FindTarget(const FwImage::Element &File, unsigned long Type, std::size_t Offset) {
  for (const FwImage::Element &Section : File.Children) {
    if (!Section.Crc32) {
      continue;
    }
    for (const FwImage::Element &Inner : Section.Children) {
      if (Inner.Kind == FwImage::ElementKind::Section && Inner.Type == Type &&
          Inner.Bytes.size() > SectionHeader + Offset) {
        return {&Section, &Inner};
      }
    }
  }
  return {};
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  const std::optional<FwImage::Guid> Name =
      ArgumentCount == 4 || ArgumentCount == 6 ? FwImage::Guid::Parse(Arguments[3]) : std::nullopt;
  if (!Name) {
    std::cerr << "usage: crc32_tamper_flash_file IMAGE OUTPUT FILE-GUID [TYPE OFFSET]\n";
    return 2;
  }
  const unsigned long Type =
      ArgumentCount == 6 ? std::stoul(Arguments[4], nullptr, 0) : RawSectionType;
  const std::size_t Offset = ArgumentCount == 6 ? std::stoul(Arguments[5], nullptr, 0) : 0;
  std::ifstream Input(Arguments[1], std::ios::binary);
  FwImage::Bytes Data(std::filesystem::file_size(Arguments[1]));
  Input.read(reinterpret_cast<char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  const FwImage::FirmwareImage Image = FwImage::ParseImage(std::move(Data));
  const std::vector<const FwImage::Element *> Files = FwImage::FindFiles(Image.Root, *Name);
  const Target Found = Files.size() == 1 ? FindTarget(*Files[0], Type, Offset) : Target();
  if (Found.Inner == nullptr) {
    std::cerr << "no guarded section of that type in file " << Name->Text() << "\n";
    return 1;
  }
  // The CRC32 section is replaced whole, so that its CRC is not written anew.
  FwImage::Bytes Tampered(Found.Crc32->Bytes.begin(), Found.Crc32->Bytes.end());
  Tampered[Found.Inner->Offset - Found.Crc32->Offset + SectionHeader + Offset] ^= 0x01;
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
