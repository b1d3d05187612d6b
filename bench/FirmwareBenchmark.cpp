// The firmware benchmark: inside OVMF, times with the time-stamp counter (median of repeated,
// interleaved runs) the driver's extraction of the largest and of a 64-byte section against the
// firmware's own AllocatePool + LocateProtocol + CalculateCrc32 + CopyMem on the same payload,
// and LoadImage + StartImage of the driver. One line per measurement:
//   bench NAME driver CYCLES bare CYCLES        bench load-start CYCLES

#include "Crc32GuidedSection.h"
#include "UefiApp.h"

namespace {

constexpr const CHAR16 *DriverPath = u"\\crc32\\Crc32SectionExtract.efi";
constexpr UINT32 LargestPayload = 0xFFFFFF - 28;
constexpr UINTN MaxRuns = 1001;

UINT64 Median(UINT64 *Samples, UINTN Count) {
  for (UINTN Index = 1; Index < Count; Index++) {
    const UINT64 Value = Samples[Index];
    UINTN Slot = Index;
    for (; Slot > 0 && Samples[Slot - 1] > Value; Slot--) {
      Samples[Slot] = Samples[Slot - 1];
    }
    Samples[Slot] = Value;
  }
  return Samples[Count / 2];
}

EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Driver;
UINT64 DriverSamples[MaxRuns];
UINT64 BareSamples[MaxRuns];

UINT64 TimeDriver(const UINT8 *Section) {
  VOID *Output = nullptr;
  UINTN Size = 0;
  UINT32 Word = 0;
  const UINT64 Start = __builtin_ia32_rdtsc();
  Driver->ExtractSection(Driver, Section, &Output, &Size, &Word);
  const UINT64 Cycles = __builtin_ia32_rdtsc() - Start;
  FreePoolIfSet(Output);
  return Cycles;
}

UINT64 TimeBareSequence(const UINT8 *Payload, UINTN Length) {
  EFI_BOOT_SERVICES *Services = App.BootServices;
  VOID *Output = nullptr;
  VOID *Interface = nullptr;
  UINT32 Crc = 0;
  const UINT64 Start = __builtin_ia32_rdtsc();
  Services->AllocatePool(EfiBootServicesData, Length, &Output);
  Services->LocateProtocol(&OVERRIDE_POLICY_PROTOCOL_GUID, nullptr, &Interface);
  Services->CalculateCrc32(Payload, Length, &Crc);
  Services->CopyMem(Output, Payload, Length);
  const UINT64 Cycles = __builtin_ia32_rdtsc() - Start;
  FreePoolIfSet(Output);
  return Cycles;
}

VOID CompareExtraction(const char *Name, UINT32 PayloadLength, UINTN Runs) {
  UINT8 *Section = BuildSection({.PayloadLength = PayloadLength});
  ReportLine Line;
  if (Section == nullptr) {
    Line << "bench " << Name << " failed: no pool for the section";
    Line.Print();
    return;
  }
  // Alternating which goes first keeps either from paying for the other's pool and caches.
  for (UINTN Run = 0; Run < Runs; Run++) {
    if (Run % 2 == 0) {
      DriverSamples[Run] = TimeDriver(Section);
      BareSamples[Run] = TimeBareSequence(Section + 28, PayloadLength);
    } else {
      BareSamples[Run] = TimeBareSequence(Section + 28, PayloadLength);
      DriverSamples[Run] = TimeDriver(Section);
    }
  }
  Line << "bench " << Name << " driver " << Median(DriverSamples, Runs) << " bare "
       << Median(BareSamples, Runs);
  Line.Print();
  FreePoolIfSet(Section);
}

// Each start leaves an instance installed: the driver has no unload, by design.
VOID TimeLoadAndStart(UINTN Runs) {
  UINTN Done = 0;
  for (UINTN Run = 0; Run < Runs; Run++) {
    EFI_HANDLE Image = nullptr;
    const UINT64 Start = __builtin_ia32_rdtsc();
    EFI_STATUS Status = LoadBootImage(DriverPath, &Image);
    if (!EFI_ERROR(Status)) {
      Status = App.BootServices->StartImage(Image, nullptr, nullptr);
    }
    const UINT64 Cycles = __builtin_ia32_rdtsc() - Start;
    if (!EFI_ERROR(Status)) {
      DriverSamples[Done++] = Cycles;
    }
  }
  ReportLine Line;
  Line << "bench load-start " << (Done == 0 ? 0 : Median(DriverSamples, Done)) << " of " << Done;
  Line.Print();
}

// Cycles of the time-stamp counter in one second of the firmware's Stall, to turn cycles into
// time under emulation.
VOID ReportCounterRate() {
  const UINT64 Start = __builtin_ia32_rdtsc();
  App.BootServices->Stall(1000000);
  ReportLine Line;
  Line << "bench tsc-per-second " << (__builtin_ia32_rdtsc() - Start);
  Line.Print();
}

} // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeApp(ImageHandle, SystemTable);
  // A boot that is timed from the host ends as soon as the firmware has reached the application.
  if (BootFileExists(u"\\crc32\\boot-only")) {
    ReportLine Line;
    Line << "bench done";
    Line.Print();
    ShutDown();
  }
  ReportCounterRate();
  TimeLoadAndStart(15);
  App.BootServices->LocateProtocol(&CRC32_SECTION_GUID, nullptr,
                                   reinterpret_cast<VOID **>(&Driver));
  if (Driver != nullptr) {
    CompareExtraction("payload-64", 64, MaxRuns);
    CompareExtraction("payload-4096", 4096, 201);
    CompareExtraction("payload-1048576", 1 << 20, 21);
    CompareExtraction("payload-largest", LargestPayload, 11);
  }
  ReportLine Done;
  Done << "bench done";
  Done.Print();
  ShutDown();
}
