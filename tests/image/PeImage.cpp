#include "PeImage.h"

#include <fstream>
#include <iterator>

namespace {

constexpr std::size_t DosLfanewOffset = 0x3C;
constexpr std::size_t CoffHeaderSize = 20;
constexpr std::size_t SectionHeaderSize = 40;
constexpr std::size_t DataDirectoriesOffset = 112; // within the PE32+ optional header

class Reader {
public:
  explicit Reader(const std::vector<std::uint8_t> &File) : File(File) {}
  bool Has(std::size_t Offset, std::size_t Length) const {
    return Offset <= File.size() && Length <= File.size() - Offset;
  }
  std::uint32_t Get(std::size_t Offset, std::size_t Length) const {
    std::uint32_t Value = 0;
    for (std::size_t Index = Length; Index > 0; Index--) {
      Value = (Value << 8) | File[Offset + Index - 1];
    }
    return Value;
  }
  std::uint16_t U16(std::size_t Offset) const { return static_cast<std::uint16_t>(Get(Offset, 2)); }
  std::uint32_t U32(std::size_t Offset) const { return Get(Offset, 4); }

private:
  const std::vector<std::uint8_t> &File;
};

} // namespace

std::vector<std::uint8_t> ReadFileBytes(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(Stream), {});
}

std::optional<PeImage> ReadPeImage(const std::vector<std::uint8_t> &File) {
  const Reader In(File);
  if (!In.Has(0, 64) || In.U16(0) != 0x5A4D) {
    return std::nullopt;
  }
  const std::size_t Pe = In.U32(DosLfanewOffset);
  if (!In.Has(Pe, 4 + CoffHeaderSize) || In.U32(Pe) != 0x00004550) {
    return std::nullopt;
  }
  const std::size_t Coff = Pe + 4;
  const std::size_t SectionCount = In.U16(Coff + 2);
  const std::size_t OptionalSize = In.U16(Coff + 16);
  const std::size_t Optional = Coff + CoffHeaderSize;
  if (!In.Has(Optional, OptionalSize) || OptionalSize < DataDirectoriesOffset) {
    return std::nullopt;
  }

  PeImage Image = {};
  Image.Machine = In.U16(Coff);
  Image.TimeDateStamp = In.U32(Coff + 4);
  Image.Characteristics = In.U16(Coff + 18);
  Image.Magic = In.U16(Optional);
  Image.AddressOfEntryPoint = In.U32(Optional + 16);
  Image.SectionAlignment = In.U32(Optional + 32);
  Image.FileAlignment = In.U32(Optional + 36);
  Image.MajorImageVersion = In.U16(Optional + 44);
  Image.MinorImageVersion = In.U16(Optional + 46);
  Image.SizeOfImage = In.U32(Optional + 56);
  Image.SizeOfHeaders = In.U32(Optional + 60);
  Image.Subsystem = In.U16(Optional + 68);
  Image.DllCharacteristics = In.U16(Optional + 70);
  const std::size_t DirectoryCount = In.U32(Optional + 108);
  if (OptionalSize < DataDirectoriesOffset + 8 * DirectoryCount) {
    return std::nullopt;
  }
  for (std::size_t Index = 0; Index < DirectoryCount; Index++) {
    const std::size_t Entry = Optional + DataDirectoriesOffset + 8 * Index;
    Image.DataDirectories.push_back({In.U32(Entry), In.U32(Entry + 4)});
  }

  const std::size_t Table = Optional + OptionalSize;
  if (!In.Has(Table, SectionCount * SectionHeaderSize)) {
    return std::nullopt;
  }
  for (std::size_t Index = 0; Index < SectionCount; Index++) {
    const std::size_t Header = Table + Index * SectionHeaderSize;
    std::string Name(reinterpret_cast<const char *>(&File[Header]), 8);
    Name.resize(Name.find('\0') == std::string::npos ? 8 : Name.find('\0'));
    Image.Sections.push_back({Name, In.U32(Header + 8), In.U32(Header + 12), In.U32(Header + 16),
                              In.U32(Header + 20), In.U32(Header + 36)});
  }
  return Image;
}
