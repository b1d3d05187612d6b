// SPDX-License-Identifier: MIT
// ExtractCrc32Section over the host boot services against the bare sequence of services it must
// call (allocate, look up the override protocol, CRC-32, copy) on the same payload. After the
// runs it prints one CSV row per payload size: the median time of each and their ratio.

#include "Crc32GuidedSection.h"
#include "Crc32SectionLayout.h"
#include "HostBootServices.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr UINT32 PayloadSizes[] = {64, 4096, 1 << 20, 16 * 1024 * 1024 - 29};

std::vector<UINT8> MakeSection(UINT32 PayloadLength);

// One section per size, shared by both sides: the same payload at the same address, so that
// neither gains from where its copy happens to lie (4 KiB aliasing between source and copy).
const std::vector<UINT8> &SectionOf(UINT32 PayloadLength) {
  static std::map<UINT32, std::vector<UINT8>> Sections;
  auto Found = Sections.find(PayloadLength);
  if (Found == Sections.end()) {
    Found = Sections.emplace(PayloadLength, MakeSection(PayloadLength)).first;
  }
  return Found->second;
}

std::vector<UINT8> MakeSection(UINT32 PayloadLength) {
  std::vector<UINT8> Section(CRC32_SECTION_HEADER_SIZE);
  Section.reserve(CRC32_SECTION_HEADER_SIZE + PayloadLength);
  for (UINT32 Index = 0; Index < PayloadLength; Index++) {
    Section.push_back(static_cast<UINT8>(Index * 131 + 7));
  }
  const UINT32 Crc =
      static_cast<UINT32>(crc32_z(0, Section.data() + CRC32_SECTION_HEADER_SIZE, PayloadLength));
  WriteCrc32SectionHeader(Section.data(), {.SectionSize = static_cast<UINT32>(Section.size()),
                                           .Type = EFI_SECTION_GUID_DEFINED,
                                           .DataOffset = CRC32_SECTION_HEADER_SIZE,
                                           .Attributes = 0,
                                           .PayloadCrc32 = Crc});
  return Section;
}

void BM_ExtractCrc32Section(benchmark::State &State) {
  HostBootServices Services(false);
  const std::vector<UINT8> &Section = SectionOf(static_cast<UINT32>(State.range(0)));
  for (auto _ : State) {
    VOID *Output = nullptr;
    UINTN Size = 0;
    UINT32 Word = 0;
    benchmark::DoNotOptimize(ExtractCrc32Section(nullptr, Section.data(), &Output, &Size, &Word));
    benchmark::DoNotOptimize(Word);
    Services.Table.FreePool(Output);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

// The same services in the same order, with nothing of the routine around them.
void BM_BareServiceSequence(benchmark::State &State) {
  HostBootServices Services(false);
  const std::vector<UINT8> &Section = SectionOf(static_cast<UINT32>(State.range(0)));
  const UINT8 *Payload = Section.data() + CRC32_SECTION_HEADER_SIZE;
  const UINTN Length = static_cast<UINTN>(State.range(0));
  for (auto _ : State) {
    VOID *Output = nullptr;
    VOID *Interface = nullptr;
    UINT32 Crc = 0;
    Services.Table.AllocatePool(EfiBootServicesData, Length, &Output);
    benchmark::DoNotOptimize(
        Services.Table.LocateProtocol(&OVERRIDE_POLICY_PROTOCOL_GUID, nullptr, &Interface));
    Services.Table.CalculateCrc32(Payload, Length, &Crc);
    benchmark::DoNotOptimize(Crc);
    Services.Table.CopyMem(Output, Payload, Length);
    Services.Table.FreePool(Output);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

// One extraction of each kind, for counting instructions under callgrind: the counts, unlike
// times, do not move with the machine's load.
[[gnu::noinline]] void DriverOnce(const std::vector<UINT8> &Section) {
  VOID *Output = nullptr;
  UINTN Size = 0;
  UINT32 Word = 0;
  ExtractCrc32Section(nullptr, Section.data(), &Output, &Size, &Word);
  SavedBootServices->FreePool(Output);
}

[[gnu::noinline]] void BareOnce(const std::vector<UINT8> &Section) {
  const EFI_BOOT_SERVICES &Services = *SavedBootServices;
  const UINT8 *Payload = Section.data() + CRC32_SECTION_HEADER_SIZE;
  const UINTN Length = Section.size() - CRC32_SECTION_HEADER_SIZE;
  VOID *Output = nullptr;
  VOID *Interface = nullptr;
  UINT32 Crc = 0;
  Services.AllocatePool(EfiBootServicesData, Length, &Output);
  Services.LocateProtocol(&OVERRIDE_POLICY_PROTOCOL_GUID, nullptr, &Interface);
  Services.CalculateCrc32(Payload, Length, &Crc);
  Services.CopyMem(Output, Payload, Length);
  Services.FreePool(Output);
}

// The functions that callgrind counts (--toggle-collect), after a first uncounted run of each
// has paid for lazy binding and the first allocations.
[[gnu::noinline]] void CountedDriverOnce(const std::vector<UINT8> &Section) {
  DriverOnce(Section);
}
[[gnu::noinline]] void CountedBareOnce(const std::vector<UINT8> &Section) {
  BareOnce(Section);
}

int CountInstructionsOnce(UINT32 PayloadLength) {
  HostBootServices Services(false);
  const std::vector<UINT8> &Section = SectionOf(PayloadLength);
  DriverOnce(Section);
  BareOnce(Section);
  CountedDriverOnce(Section);
  CountedBareOnce(Section);
  return 0;
}

// Keeps the median of each benchmark's repetitions, by name.
class MedianCollector : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> MedianNanoseconds;

  void ReportRuns(const std::vector<Run> &Runs) override {
    for (const Run &Result : Runs) {
      if (Result.aggregate_name == "median") {
        MedianNanoseconds[Result.run_name.function_name + "/" + Result.run_name.args] =
            Result.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(Runs);
  }
};

} // namespace

int main(int ArgumentCount, char **ArgumentValues) {
  // --once SIZE: one extraction of each kind, for callgrind's instruction counts.
  if (ArgumentCount == 3 && std::string(ArgumentValues[1]) == "--once") {
    return CountInstructionsOnce(static_cast<UINT32>(std::stoul(ArgumentValues[2])));
  }
  // Keep large blocks in the heap, as a firmware pool keeps its pages: otherwise every 16 MiB
  // allocation is a fresh mapping, and page faults, not the extraction, decide the time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  for (const UINT32 Size : PayloadSizes) {
    using Measured = void (*)(benchmark::State &);
    const std::pair<const char *, Measured> Pair[] = {
        {"BM_ExtractCrc32Section", BM_ExtractCrc32Section},
        {"BM_BareServiceSequence", BM_BareServiceSequence}};
    for (const auto &[Name, Function] : Pair) {
      benchmark::RegisterBenchmark(Name, Function)
          ->Arg(Size)
          ->Repetitions(15)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kNanosecond);
    }
  }
  benchmark::Initialize(&ArgumentCount, ArgumentValues);
  MedianCollector Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);

  std::printf("\ncsv,side,payload_bytes,driver_ns,bare_ns,ratio\n");
  for (const UINT32 Size : PayloadSizes) {
    const double Driver =
        Reporter.MedianNanoseconds["BM_ExtractCrc32Section/" + std::to_string(Size)];
    const double Bare =
        Reporter.MedianNanoseconds["BM_BareServiceSequence/" + std::to_string(Size)];
    std::printf("csv,host,%u,%.1f,%.1f,%.4f\n", Size, Driver, Bare, Bare > 0 ? Driver / Bare : 0);
  }
  benchmark::Shutdown();
  return 0;
}
