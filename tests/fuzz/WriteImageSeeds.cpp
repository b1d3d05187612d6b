// SPDX-License-Identifier: MIT
// Writes the seed corpus of the firmware-image fuzz target: small volumes of the independent
// builder (good, tampered, compressed in each encoding, nested, extended, volume headers with each
// field wrong, a bare section), and small volumes made of real files taken from a Debian firmware
// image when one is installed.
//
// usage: crc32_fuzz_image_seeds DIRECTORY [REAL-IMAGE]

#include "FirmwareImage.h"
#include "ImageBuilder.h"
#include "StandardCompressionEncoder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace ib = ImageBuilder;

namespace {

// The fuzz run's inputs are at most this long.
constexpr std::size_t MaximumSeed = 64 * 1024;

void Write(const std::filesystem::path &Directory, const std::string &Name, const ib::Bytes &Data) {
  std::ofstream(Directory / Name, std::ios::binary)
      .write(reinterpret_cast<const char *>(Data.data()),
             static_cast<std::streamsize>(Data.size()));
}

ib::Bytes StandardStream(const ib::Bytes &Content, FwImage::StandardCompressionVariant Variant) {
  return std::get<ib::Bytes>(FwImage::EncodeStandardCompression(Content, Variant));
}

ib::Bytes SmallVolume(const std::vector<ib::Bytes> &Files) {
  return ib::Volume({.Name = ib::Guid("F022F022-0000-4000-8000-000000000001"), .Length = 16384},
                    Files);
}

ib::Bytes FileOf(const ib::Bytes &Sections) {
  return ib::File({.Name = ib::Guid("F022F022-0000-4000-8000-000000000002")}, Sections);
}

// Real files of at most a few KiB, from wherever they lie in the image.
void CollectSmallFiles(const FwImage::Element &Node, std::vector<ib::Bytes> &Files) {
  if (Node.Kind == FwImage::ElementKind::File && Node.Bytes.size() <= 3000 && Files.size() < 12) {
    Files.emplace_back(Node.Bytes.begin(), Node.Bytes.end());
  }
  for (const FwImage::Element &Child : Node.Children) {
    CollectSmallFiles(Child, Files);
  }
}

// A copy of Volume with Value written over the header field at Field.
ib::Bytes WithField(ib::Bytes Volume, std::size_t Field, const std::vector<std::uint8_t> &Value) {
  std::copy(Value.begin(), Value.end(), Volume.begin() + static_cast<std::ptrdiff_t>(Field));
  return Volume;
}

// A good volume followed by copies whose header fields cannot be right, one field each: the
// lengths, the block map, the revision, the extended header and the file system.
void WriteVolumeHeaderSeeds(const std::filesystem::path &Directory, const ib::Bytes &Good) {
  const struct {
    const char *Name;
    std::size_t Field;
    std::vector<std::uint8_t> Value;
  } Fields[] = {
      {"fv-length-zero", 0x20, std::vector<std::uint8_t>(8, 0)},
      {"fv-length-short", 0x20, {0x40, 0, 0, 0, 0, 0, 0, 0}},
      {"fv-length-all-ones", 0x20, std::vector<std::uint8_t>(8, 0xFF)},
      {"header-length-zero", 0x30, {0, 0}},
      {"header-length-odd", 0x30, {0xFF, 0xFF}},
      {"block-map-zero", 0x38, std::vector<std::uint8_t>(16, 0)},
      {"block-map-half-entry", 0x38, {0, 0, 0, 0}},
      {"revision", 0x37, {3}},
      {"ext-header-past-end", 0x34, {0xF0, 0xFF}},
      {"ext-header-size", 0x48 + 16, {4, 0, 0, 0}},
      {"file-system-zero", 0x10, std::vector<std::uint8_t>(16, 0)},
  };
  for (const auto &[Name, Field, Value] : Fields) {
    Write(Directory, std::string("volume-") + Name,
          ib::Concat({WithField(Good, Field, Value), Good}));
  }
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  if (ArgumentCount < 2) {
    std::cerr << "usage: crc32_fuzz_image_seeds DIRECTORY [REAL-IMAGE]\n";
    return 2;
  }
  const std::filesystem::path Directory = Arguments[1];
  std::filesystem::create_directories(Directory);
  const ib::Bytes Raw = ib::Stream({ib::Section(ib::Raw, ib::Pattern(64)), ib::UiSection("Seed")});
  Write(Directory, "plain", SmallVolume({FileOf(Raw)}));
  Write(Directory, "good", SmallVolume({FileOf(ib::Crc32Section(Raw))}));
  Write(Directory, "tampered", SmallVolume({FileOf(ib::Crc32Section(Raw, true))}));
  Write(Directory, "extended", SmallVolume({FileOf(ib::Crc32Section(Raw, false, true))}));
  Write(Directory, "nested", SmallVolume({FileOf(ib::Crc32Section(ib::Crc32Section(Raw)))}));
  const ib::Bytes Inner =
      ib::Volume({.Name = ib::Guid("F022F022-0000-4000-8000-000000000003"), .Length = 4096},
                 {FileOf(ib::Crc32Section(Raw))});
  Write(Directory, "lzma",
        SmallVolume({FileOf(ib::LzmaSection(ib::Section(ib::VolumeImage, Inner)))}));
  Write(Directory, "lzma-x86", SmallVolume({FileOf(ib::LzmaSection(Raw, true))}));
  const ib::Bytes InnerImage = ib::Section(ib::VolumeImage, Inner);
  const auto Size = static_cast<std::uint32_t>(InnerImage.size());
  using FwImage::StandardCompressionVariant;
  Write(Directory, "standard-efi11",
        SmallVolume({FileOf(ib::CompressionSection(
            StandardStream(InnerImage, StandardCompressionVariant::Efi11), Size))}));
  Write(Directory, "standard-large-window",
        SmallVolume({FileOf(ib::CompressionSection(
            StandardStream(InnerImage, StandardCompressionVariant::LargeWindow), Size))}));
  Write(Directory, "standard-guided",
        SmallVolume({FileOf(ib::StandardCompressionSection(
            StandardStream(Raw, StandardCompressionVariant::LargeWindow)))}));
  Write(Directory, "brotli", SmallVolume({FileOf(ib::BrotliSection(InnerImage))}));
  Write(Directory, "standard-in-lzma-in-crc32",
        SmallVolume({FileOf(ib::Crc32Section(ib::LzmaSection(
            ib::CompressionSection(StandardStream(Raw, StandardCompressionVariant::Efi11),
                                   static_cast<std::uint32_t>(Raw.size())))))}));
  WriteVolumeHeaderSeeds(Directory, SmallVolume({FileOf(ib::Crc32Section(Raw))}));
  Write(Directory, "bare-section", ib::Crc32Section(Raw));
  // A flash image with a descriptor: the descriptor, a BIOS region with a volume, an ME region.
  Write(Directory, "descriptor",
        ib::FlashImage(0x7000, {{0, 0x0, 0xFFF, {}},
                                {1, 0x1000, 0x4FFF, SmallVolume({FileOf(ib::Crc32Section(Raw))})},
                                {2, 0x5000, 0x6FFF, ib::Pattern(0x2000)}}));
  // An FMP capsule: an embedded driver, and a payload whose image starts with its authentication.
  Write(Directory, "capsule",
        ib::Capsule(
            {}, ib::FmpBody({ib::PeImage(0x8664)},
                            {ib::FmpPayload({.CapsuleSupport = 1},
                                            ib::Concat({ib::FmpAuthentication(1, ib::Pattern(64)),
                                                        SmallVolume({FileOf(Raw)})}))})));
  // One whose payload holds its image alone: an edit inside it is put back unsigned.
  Write(Directory, "capsule-unsigned",
        ib::Capsule({}, ib::FmpBody({}, {ib::FmpPayload({}, SmallVolume({FileOf(Raw)}))})));

  if (ArgumentCount > 2 && std::filesystem::exists(Arguments[2])) {
    std::ifstream File(Arguments[2], std::ios::binary);
    ib::Bytes Data(std::filesystem::file_size(Arguments[2]));
    File.read(reinterpret_cast<char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
    const FwImage::FirmwareImage Image = FwImage::ParseImage(std::move(Data));
    std::vector<ib::Bytes> Files;
    CollectSmallFiles(Image.Root, Files);
    for (std::size_t First = 0; First + 3 <= Files.size(); First += 3) {
      const ib::Bytes Volume =
          ib::Volume({.Name = ib::Guid("F022F022-0000-4000-8000-000000000004"), .Length = 16384},
                     {Files.begin() + First, Files.begin() + First + 3});
      Write(Directory, "real-" + std::to_string(First / 3), Volume);
    }
  }
  std::cout << "seeds written to " << Directory << " (at most " << MaximumSeed << " bytes)\n";
  return 0;
}
