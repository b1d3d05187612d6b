// ExtractCrc32Section over the host boot services against the bare sequence of services it must
// call (allocate, look up the override protocol, CRC-32, copy) on the same payload. After the
// runs it prints one CSV row per payload size: the median time of each and their ratio.

#include "Crc32GuidedSection.h"
#include "Crc32SectionLayout.h"
#include "HostBootServices.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr UINT32 PayloadSizes[] = {64, 4096, 1 << 20, 16 * 1024 * 1024 - 29};

std::vector<UINT8> MakeSection(UINT32 PayloadLength) {
  std::vector<UINT8> Section(CRC32_SECTION_HEADER_SIZE);
  Section.reserve(CRC32_SECTION_HEADER_SIZE + PayloadLength);
  for (UINT32 Index = 0; Index < PayloadLength; Index++) {
    Section.push_back(static_cast<UINT8>(Index * 131 + 7));
  }
  const UINT32 Crc = static_cast<UINT32>(
      crc32_z(0, Section.data() + CRC32_SECTION_HEADER_SIZE, PayloadLength));
  WriteCrc32SectionHeader(Section.data(), {.SectionSize = static_cast<UINT32>(Section.size()),
                                           .Type = EFI_SECTION_GUID_DEFINED,
                                           .DataOffset = CRC32_SECTION_HEADER_SIZE,
                                           .Attributes = 0,
                                           .PayloadCrc32 = Crc});
  return Section;
}

void BM_ExtractCrc32Section(benchmark::State &State) {
  HostBootServices Services(false);
  const std::vector<UINT8> Section = MakeSection(static_cast<UINT32>(State.range(0)));
  for (auto _ : State) {
    VOID *Output = nullptr;
    UINTN Size = 0;
    UINT32 Word = 0;
    benchmark::DoNotOptimize(
        ExtractCrc32Section(nullptr, Section.data(), &Output, &Size, &Word));
    benchmark::DoNotOptimize(Word);
    Services.Table.FreePool(Output);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}

// The same services in the same order, with nothing of the routine around them.
void BM_BareServiceSequence(benchmark::State &State) {
  HostBootServices Services(false);
  const std::vector<UINT8> Section = MakeSection(static_cast<UINT32>(State.range(0)));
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
  for (const UINT32 Size : PayloadSizes) {
    using Measured = void (*)(benchmark::State &);
    const std::pair<const char *, Measured> Pair[] = {
        {"BM_ExtractCrc32Section", BM_ExtractCrc32Section},
        {"BM_BareServiceSequence", BM_BareServiceSequence}};
    for (const auto &[Name, Function] : Pair) {
      benchmark::RegisterBenchmark(Name, Function)
          ->Arg(Size)
          ->Repetitions(9)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kNanosecond);
    }
  }
  benchmark::Initialize(&ArgumentCount, ArgumentValues);
  MedianCollector Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);

  std::printf("\ncsv,side,payload_bytes,driver_ns,bare_ns,ratio\n");
  for (const UINT32 Size : PayloadSizes) {
    const double Driver = Reporter.MedianNanoseconds["BM_ExtractCrc32Section/" + std::to_string(Size)];
    const double Bare = Reporter.MedianNanoseconds["BM_BareServiceSequence/" + std::to_string(Size)];
    std::printf("csv,host,%u,%.1f,%.1f,%.4f\n", Size, Driver, Bare, Bare > 0 ? Driver / Bare : 0);
  }
  benchmark::Shutdown();
  return 0;
}
