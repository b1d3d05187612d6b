// SPDX-License-Identifier: MIT
// The cost of the edits and of `extract`, measured against their floors.
//
//   crc32_edit_benchmark floor IMAGE FILE-GUID
//       Times the in-memory work of each edit of the file (parse, edit, the new image: guard,
//       unguard of the guarded file, replace of its PE32 body, remove) against liblzma alone
//       decoding the first LZMA section and encoding it again with the same properties,
//       interleaved, and prints the medians as CSV: "edit,NAME,NS,floor,NS"; then the
//       in-memory work of extract of the guarded file's PE32 body (parse, find, the driver's
//       extraction) against that of scan of the same image: "extract,NS,scan,NS".
//   crc32_edit_benchmark encoder IMAGE
//       liblzma alone, once: what the peak memory of an edit is held against.

#include "Edit.h"
#include "Extract.h"
#include "HostBootServices.h"
#include "Scan.h"
#include "Timing.h"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using Timing::Clock;
using Timing::Median;
using Timing::Nanoseconds;
using Bytes = std::vector<std::uint8_t>;
constexpr int Repetitions = 11;
constexpr int LzmaPreset = 6;
constexpr std::size_t PropertiesSize = 5, LzmaHeaderSize = 13;
// The LZMA GUIDed section: its GUID after the 4-byte common header, DataOffset after the GUID.
constexpr std::size_t GuidAt = 4, DataOffsetAt = 20, SectionSizeBytes = 3;
constexpr std::uint8_t LzmaGuid[] = {0x98, 0x58, 0x4E, 0xEE, 0x14, 0x39, 0x59, 0x42,
                                     0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF};

std::uint64_t Field(const Bytes &Data, std::size_t At, int Width) {
  std::uint64_t Value = 0;
  for (int Index = Width - 1; Index >= 0; Index--) {
    Value = Value << 8 | Data[At + Index];
  }
  return Value;
}

// The payload of the image's first LZMA GUIDed section, found by its GUID.
Bytes FirstLzmaPayload(const Bytes &Image) {
  const auto Found =
      std::search(Image.begin(), Image.end(), std::begin(LzmaGuid), std::end(LzmaGuid));
  const std::size_t Section = static_cast<std::size_t>(Found - Image.begin()) - GuidAt;
  const std::size_t Payload = Section + Field(Image, Section + DataOffsetAt, 2);
  const std::size_t End = Section + Field(Image, Section, SectionSizeBytes);
  return Bytes(Image.begin() + static_cast<std::ptrdiff_t>(Payload),
               Image.begin() + static_cast<std::ptrdiff_t>(End));
}

// liblzma alone: the payload decoded into a new buffer and encoded again as the tool encodes
// it, with the section's own properties and its size in place of an end marker.
std::size_t DecodeAndEncode(const Bytes &Payload) {
  const std::uint64_t Size = Field(Payload, PropertiesSize, 8);
  Bytes Decoded(Size);
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&Stream, UINT64_MAX) != LZMA_OK) {
    return 0;
  }
  Stream.next_in = Payload.data();
  Stream.avail_in = Payload.size();
  Stream.next_out = Decoded.data();
  Stream.avail_out = Decoded.size();
  while (lzma_code(&Stream, LZMA_FINISH) == LZMA_OK) {
  }
  lzma_end(&Stream);

  lzma_filter Properties = {LZMA_FILTER_LZMA1, nullptr};
  if (lzma_properties_decode(&Properties, nullptr, Payload.data(), PropertiesSize) != LZMA_OK) {
    return 0;
  }
  const std::unique_ptr<lzma_options_lzma, decltype(&std::free)> Own(
      static_cast<lzma_options_lzma *>(Properties.options), &std::free);
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, LzmaPreset);
  Options.lc = Own->lc;
  Options.lp = Own->lp;
  Options.pb = Own->pb;
  Options.dict_size = Own->dict_size;
  Options.ext_flags = 0;
  Options.ext_size_low = static_cast<std::uint32_t>(Size);
  Options.ext_size_high = static_cast<std::uint32_t>(Size >> 32);
  const lzma_filter Chain[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes Encoded(LzmaHeaderSize + Size + Size / 2 + (64 << 10));
  std::memcpy(Encoded.data(), Payload.data(), LzmaHeaderSize);
  std::size_t Written = LzmaHeaderSize;
  if (lzma_raw_buffer_encode(Chain, nullptr, Decoded.data(), Decoded.size(), Encoded.data(),
                             &Written, Encoded.size()) != LZMA_OK) {
    return 0;
  }
  return Written;
}

Bytes ReadImage(const char *Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

std::size_t SizeOf(const FwImage::OrError<Bytes> &Result) {
  const Bytes *Image = std::get_if<Bytes>(&Result);
  if (Image == nullptr) {
    std::cerr << "refused: " << std::get<FwImage::EditError>(Result).Message << "\n";
    std::exit(1);
  }
  return Image->size();
}

int Floor(const char *Path, const char *FileText) {
  const Bytes Image = ReadImage(Path);
  const FwImage::Guid File = *FwImage::Guid::Parse(FileText);
  const HostBootServices Services(false);
  // The stock image holds no driver file: the edit is timed as if the extraction came from
  // elsewhere.
  const FwImage::GuardOptions Guard{.Extractors = {}, .ExtractionProvided = true};
  const Bytes Guarded =
      std::get<Bytes>(FwImage::GuardFiles(FwImage::ParseImage(Image), {File}, Guard).Image);
  // The file's own PE32 image with one byte of its DOS stub changed: the same size, new bytes.
  const FwImage::FirmwareImage Parsed = FwImage::ParseImage(Image);
  const FwImage::Element &Pe32 =
      *FwImage::FindSections(*FwImage::FindFiles(Parsed.Root, File).at(0), 0x10).at(0);
  Bytes Body = *FwImage::ExtractSectionBody(Parsed.Root, Pe32).Body;
  Body.at(0x4E) ^= 0x01;
  const Bytes Payload = FirstLzmaPayload(Image);

  const std::pair<const char *, std::function<std::size_t()>> Edits[] = {
      {"guard",
       [&] {
         return SizeOf(FwImage::GuardFiles(FwImage::ParseImage(Image), {File}, Guard).Image);
       }},
      {"unguard",
       [&] { return SizeOf(FwImage::UnguardFiles(FwImage::ParseImage(Guarded), {File}).Image); }},
      {"replace",
       [&] {
         return SizeOf(FwImage::ReplaceSection(FwImage::ParseImage(Image), File, 0x10, Body).Image);
       }},
      {"remove",
       [&] {
         return SizeOf(FwImage::RemoveFiles(FwImage::ParseImage(Image), {File}, false).Image);
       }},
  };
  std::vector<std::vector<std::uint64_t>> EditTimes(std::size(Edits));
  std::vector<std::uint64_t> FloorTimes;
  std::uint64_t Sink = 0;
  for (int Round = 0; Round < Repetitions; Round++) {
    for (std::size_t Index = 0; Index < std::size(Edits); Index++) {
      const Clock::time_point Start = Clock::now();
      Sink += Edits[Index].second();
      EditTimes[Index].push_back(Nanoseconds(Clock::now() - Start));
    }
    const Clock::time_point Start = Clock::now();
    Sink += DecodeAndEncode(Payload);
    FloorTimes.push_back(Nanoseconds(Clock::now() - Start));
  }
  std::vector<std::uint64_t> ExtractTimes;
  std::vector<std::uint64_t> ScanTimes;
  for (int Round = 0; Round < Repetitions; Round++) {
    const Clock::time_point ExtractStart = Clock::now();
    const FwImage::FirmwareImage Image = FwImage::ParseImage(Guarded);
    const FwImage::Element &Section =
        *FwImage::FindSections(*FwImage::FindFiles(Image.Root, File).at(0), 0x10).at(0);
    Sink += FwImage::ExtractSectionBody(Image.Root, Section).Body->size();
    ExtractTimes.push_back(Nanoseconds(Clock::now() - ExtractStart));

    const Clock::time_point ScanStart = Clock::now();
    FwImage::FirmwareImage Scanned = FwImage::ParseImage(Guarded);
    FwImage::CheckCrc32SectionsWithDriver(Scanned.Root);
    Sink += FwImage::ScanTree(Scanned.Root).Sections;
    ScanTimes.push_back(Nanoseconds(Clock::now() - ScanStart));
  }
  std::printf("extract,%llu,scan,%llu\n", static_cast<unsigned long long>(Median(ExtractTimes)),
              static_cast<unsigned long long>(Median(ScanTimes)));
  for (std::size_t Index = 0; Index < std::size(Edits); Index++) {
    std::printf("edit,%s,%llu,floor,%llu,sink,%llu\n", Edits[Index].first,
                static_cast<unsigned long long>(Median(EditTimes[Index])),
                static_cast<unsigned long long>(Median(FloorTimes)),
                static_cast<unsigned long long>(Sink % 10));
  }
  return 0;
}

int Encoder(const char *Path) {
  const std::size_t Written = DecodeAndEncode(FirstLzmaPayload(ReadImage(Path)));
  std::printf("encoded,%zu\n", Written);
  return Written > 0 ? 0 : 1;
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  const std::string Mode = ArgumentCount > 2 ? Arguments[1] : "";
  if (Mode == "floor" && ArgumentCount == 4) {
    return Floor(Arguments[2], Arguments[3]);
  }
  if (Mode == "encoder" && ArgumentCount == 3) {
    return Encoder(Arguments[2]);
  }
  std::cerr << "usage: crc32_edit_benchmark floor IMAGE FILE-GUID | encoder IMAGE\n";
  return 2;
}
