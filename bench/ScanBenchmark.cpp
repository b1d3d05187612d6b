// SPDX-License-Identifier: MIT
// The cost of `scan`, measured against its floor, and the tool's memory and parallelism.
//
//   crc32_scan_benchmark floor IMAGE
//       Times the in-memory work of a scan (parse, the driver's check of every CRC32 section,
//       the report) against liblzma alone decoding the image's LZMA sections into buffers of
//       their size, interleaved, and prints the medians as CSV: "scan,NS,floor,NS".
//   crc32_scan_benchmark decoded IMAGE
//       Prints the bytes a scan of the image decodes and the image's size: "decoded,N,size,N".
//   crc32_scan_benchmark run COMMAND ARGUMENTS...
//       Runs a command and prints its wall time and peak resident memory: "run,NS,KIB".

#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "Scan.h"
#include "Timing.h"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Timing::Clock;
using Timing::Median;
using Timing::Nanoseconds;
constexpr int Repetitions = 15;
// The LZMA GUIDed section's payload starts with 5 bytes of properties and the 64-bit size.
constexpr std::size_t LzmaSizeOffset = 5;

// The payloads of the LZMA sections the scan decodes, outermost first.
void CollectLzmaPayloads(const FwImage::Element &Node,
                         std::vector<std::span<const std::uint8_t>> &Payloads) {
  if (Node.Decoded && Node.Id == FwImage::LzmaSection) {
    Payloads.push_back(Node.Bytes.subspan(Node.HeaderSize));
  }
  for (const FwImage::Element &Child : Node.Children) {
    CollectLzmaPayloads(Child, Payloads);
  }
}

// Into a new buffer of the decoded size, as any user of the bytes would need.
std::size_t DecodeAlone(std::span<const std::uint8_t> Payload, std::uint64_t Size) {
  const std::unique_ptr<std::uint8_t[]> Output(new std::uint8_t[Size]);
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&Stream, UINT64_MAX) != LZMA_OK) {
    return 0;
  }
  Stream.next_in = Payload.data();
  Stream.avail_in = Payload.size();
  Stream.next_out = Output.get();
  Stream.avail_out = Size;
  while (lzma_code(&Stream, LZMA_FINISH) == LZMA_OK) {
  }
  const std::size_t Produced = Size - Stream.avail_out + Output[Size / 2] % 2;
  lzma_end(&Stream);
  return Produced;
}

int Floor(const char *Path) {
  std::ifstream File(Path, std::ios::binary);
  const std::vector<std::uint8_t> Image((std::istreambuf_iterator<char>(File)),
                                        std::istreambuf_iterator<char>());
  const HostBootServices Services(false);
  const FwImage::FirmwareImage Parsed = FwImage::ParseImage(Image);
  std::vector<std::span<const std::uint8_t>> Payloads;
  CollectLzmaPayloads(Parsed.Root, Payloads);
  // The nested sections' bytes live in their parents' decoded buffers; keep one copy of each.
  std::vector<std::vector<std::uint8_t>> Inputs;
  std::vector<std::uint64_t> Sizes;
  for (const std::span<const std::uint8_t> Payload : Payloads) {
    Inputs.emplace_back(Payload.begin(), Payload.end());
    std::uint64_t Size = 0;
    for (int Index = 7; Index >= 0; Index--) {
      Size = Size << 8 | Payload[LzmaSizeOffset + Index];
    }
    Sizes.push_back(Size);
  }

  std::vector<std::uint64_t> ScanTimes;
  std::vector<std::uint64_t> FloorTimes;
  std::uint64_t Sink = 0;
  for (int Round = 0; Round < Repetitions; Round++) {
    // The tool hands the buffer it read to the parser; the copy made here for each round is not
    // part of the scan's work.
    std::vector<std::uint8_t> Read = Image;
    const Clock::time_point ScanStart = Clock::now();
    FwImage::FirmwareImage Scanned = FwImage::ParseImage(std::move(Read));
    FwImage::CheckCrc32SectionsWithDriver(Scanned.Root);
    Sink += FwImage::ScanTree(Scanned.Root).Sections;
    ScanTimes.push_back(Nanoseconds(Clock::now() - ScanStart));

    const Clock::time_point FloorStart = Clock::now();
    for (std::size_t Index = 0; Index < Inputs.size(); Index++) {
      Sink += DecodeAlone(Inputs[Index], Sizes[Index]);
    }
    FloorTimes.push_back(Nanoseconds(Clock::now() - FloorStart));
  }
  std::printf("scan,%llu,floor,%llu,sections,%zu,sink,%llu\n",
              static_cast<unsigned long long>(Median(ScanTimes)),
              static_cast<unsigned long long>(Median(FloorTimes)), Inputs.size(),
              static_cast<unsigned long long>(Sink % 10));
  return 0;
}

std::uint64_t DecodedBytes(const FwImage::Element &Node) {
  std::uint64_t Total = Node.Decoded ? Node.Decoded->size() : 0;
  for (const FwImage::Element &Child : Node.Children) {
    Total += DecodedBytes(Child);
  }
  return Total;
}

// The image's size and the bytes its scan decodes: what the goal for its peak memory adds up.
int Decoded(const char *Path) {
  std::ifstream File(Path, std::ios::binary);
  std::vector<std::uint8_t> Image((std::istreambuf_iterator<char>(File)),
                                  std::istreambuf_iterator<char>());
  const std::size_t Size = Image.size();
  const FwImage::FirmwareImage Parsed = FwImage::ParseImage(std::move(Image));
  std::printf("decoded,%llu,size,%zu\n", static_cast<unsigned long long>(DecodedBytes(Parsed.Root)),
              Size);
  return 0;
}

int RunCommand(char **Command) {
  const Clock::time_point Start = Clock::now();
  const pid_t Child = fork();
  if (Child == 0) {
    execvp(Command[0], Command);
    _exit(127);
  }
  int Status = 0;
  rusage Usage = {};
  wait4(Child, &Status, 0, &Usage);
  const std::uint64_t Wall = Nanoseconds(Clock::now() - Start);
  std::printf("run,%llu,%ld,exit,%d\n", static_cast<unsigned long long>(Wall), Usage.ru_maxrss,
              WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
  return 0;
}

} // namespace

int main(int ArgumentCount, char **Arguments) {
  const std::string Mode = ArgumentCount > 2 ? Arguments[1] : "";
  if (Mode == "floor" && ArgumentCount == 3) {
    return Floor(Arguments[2]);
  }
  if (Mode == "decoded" && ArgumentCount == 3) {
    return Decoded(Arguments[2]);
  }
  if (Mode == "run") {
    return RunCommand(Arguments + 2);
  }
  std::cerr
      << "usage: crc32_scan_benchmark floor IMAGE | decoded IMAGE | run COMMAND ARGUMENTS...\n";
  return 2;
}
