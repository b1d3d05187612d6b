// SPDX-License-Identifier: MIT
// The firmware benchmark: inside OVMF, AAVMF, OVMF32 and AAVMF32, times with the processor's
// counter (the time-stamp counter on x64 and IA32, the generic timer's virtual count on AArch64
// and 32-bit Arm; median of repeated,
// interleaved runs) the driver's extraction of the largest and of a 64-byte section against the
// firmware's own AllocatePool + LocateProtocol + CalculateCrc32 + CopyMem on the same payload,
// and LoadImage + StartImage of the driver. Where the boot volume also holds the strict and the
// configuration-entry images, their good paths against each other (strict-payload-N, the strict
// image as the driver and the configuration-entry image in place of the bare sequence). Each
// comparison has its control beside it (control-NAME): the baseline against itself, timed in the
// same boot and interleaved the same way, the ratio that the boot's noise alone gives. One line
// per measurement:
//   bench NAME driver CYCLES bare CYCLES        bench load-start CYCLES

#include "Crc32GuidedSection.h"
#include "DeployedFlash.h"
#include "UefiApp.h"

namespace {

UINT64 ReadCounter() {
#if defined(__aarch64__)
  UINT64 Count;
  // The barrier keeps the read from being taken before the work it follows.
  __asm__ volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(Count)::"memory");
  return Count;
#elif defined(__arm__)
  UINT64 Count;
  // CNTVCT, the 64-bit virtual count, through coprocessor 15 (op1 1, CRm c14).
  __asm__ volatile("isb\n\tmrrc p15, 1, %Q0, %R0, c14" : "=r"(Count)::"memory");
  return Count;
#elif defined(__riscv)
  UINT64 Count;
  // The time CSR, which machine and supervisor mode can both read (cycle may be withheld from
  // supervisor mode).
  __asm__ volatile("fence\n\trdtime %0" : "=r"(Count)::"memory");
  return Count;
#else
  return __builtin_ia32_rdtsc();
#endif
}

constexpr const CHAR16 *DriverPath = u"\\crc32\\Crc32SectionExtract.efi";
constexpr const CHAR16 *StrictPath = u"\\crc32\\Crc32SectionExtractStrict.efi";
constexpr const CHAR16 *ConfigEntryPath = u"\\crc32\\Crc32SectionExtractConfigEntry.efi";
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
// The instance that stands in for the bare sequence, or null for the sequence itself.
EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Baseline;
UINT64 DriverSamples[MaxRuns];
UINT64 BareSamples[MaxRuns];

UINT64 TimeInstance(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Instance, const UINT8 *Section) {
  VOID *Output = nullptr;
  UINTN Size = 0;
  UINT32 Word = 0;
  const UINT64 Start = ReadCounter();
  Instance->ExtractSection(Instance, Section, &Output, &Size, &Word);
  const UINT64 Cycles = ReadCounter() - Start;
  FreePoolIfSet(Output);
  return Cycles;
}

// A side of a comparison: the time of one extraction of Section, whose payload is PayloadLength.
using Timer = UINT64 (*)(const UINT8 *Section, UINTN PayloadLength);

UINT64 TimeDriver(const UINT8 *Section, UINTN) {
  return TimeInstance(Driver, Section);
}

UINT64 TimeBareSequence(const UINT8 *Payload, UINTN Length) {
  EFI_BOOT_SERVICES *Services = App.BootServices;
  VOID *Output = nullptr;
  VOID *Interface = nullptr;
  UINT32 Crc = 0;
  const UINT64 Start = ReadCounter();
  Services->AllocatePool(EfiBootServicesData, Length, &Output);
  Services->LocateProtocol(&OVERRIDE_POLICY_PROTOCOL_GUID, nullptr, &Interface);
  Services->CalculateCrc32(Payload, Length, &Crc);
  Services->CopyMem(Output, Payload, Length);
  const UINT64 Cycles = ReadCounter() - Start;
  FreePoolIfSet(Output);
  return Cycles;
}

UINT64 TimeBaseline(const UINT8 *Section, UINTN PayloadLength) {
  return Baseline != nullptr ? TimeInstance(Baseline, Section)
                             : TimeBareSequence(Section + 28, PayloadLength);
}

// Median times of First and Second on Section, the two alternating which goes first so that
// neither pays for the other's pool and caches.
VOID Compare(const char *Prefix, const char *Name, const UINT8 *Section, UINTN PayloadLength,
             UINTN Runs, Timer First, Timer Second) {
  for (UINTN Run = 0; Run < Runs; Run++) {
    if (Run % 2 == 0) {
      DriverSamples[Run] = First(Section, PayloadLength);
      BareSamples[Run] = Second(Section, PayloadLength);
    } else {
      BareSamples[Run] = Second(Section, PayloadLength);
      DriverSamples[Run] = First(Section, PayloadLength);
    }
  }
  ReportLine Line;
  Line << "bench " << Prefix << Name << " driver " << Median(DriverSamples, Runs) << " bare "
       << Median(BareSamples, Runs);
  Line.Print();
}

// The driver against the baseline, then the baseline against itself in the same way: the
// control, whose ratio is what the boot's noise alone makes of a comparison.
VOID CompareExtraction(const char *Name, UINT32 PayloadLength, UINTN Runs) {
  UINT8 *Section = BuildSection({.PayloadLength = PayloadLength});
  if (Section == nullptr) {
    ReportLine Line;
    Line << "bench " << Name << " failed: no pool for the section";
    Line.Print();
    return;
  }
  Compare("", Name, Section, PayloadLength, Runs, TimeDriver, TimeBaseline);
  Compare("control-", Name, Section, PayloadLength, Runs, TimeBaseline, TimeBaseline);
  FreePoolIfSet(Section);
}

// The last image of the driver that started, whose instance the extraction runs time.
EFI_HANDLE StartedImage;

// Each start leaves an instance installed: the driver has no unload, by design.
VOID TimeLoadAndStart(UINTN Runs) {
  UINTN Done = 0;
  for (UINTN Run = 0; Run < Runs; Run++) {
    EFI_HANDLE Image = nullptr;
    const UINT64 Start = ReadCounter();
    EFI_STATUS Status = LoadBootImage(DriverPath, &Image);
    if (!EFI_ERROR(Status)) {
      Status = App.BootServices->StartImage(Image, nullptr, nullptr);
    }
    const UINT64 Cycles = ReadCounter() - Start;
    if (!EFI_ERROR(Status)) {
      DriverSamples[Done++] = Cycles;
      StartedImage = Image;
    }
  }
  ReportLine Line;
  Line << "bench load-start " << (Done == 0 ? 0 : Median(DriverSamples, Done)) << " of " << Done;
  Line.Print();
}

// The driver's instance whose code lies in that image.
EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *InstanceOfImage(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (Image == nullptr ||
      EFI_ERROR(App.BootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                 reinterpret_cast<VOID **>(&Loaded)))) {
    return nullptr;
  }
  return FindCrc32Instance([](const EFI_LOADED_IMAGE_PROTOCOL *Candidate,
                              const VOID *Context) { return Candidate == Context; },
                           Loaded)
      .Protocol;
}

// Loads and starts the image at Path once, and returns its instance.
EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *StartOnce(const CHAR16 *Path) {
  EFI_HANDLE Image = nullptr;
  if (!BootFileExists(Path) || EFI_ERROR(LoadBootImage(Path, &Image))) {
    return nullptr;
  }
  if (EFI_ERROR(App.BootServices->StartImage(Image, nullptr, nullptr))) {
    return nullptr;
  }
  return InstanceOfImage(Image);
}

// Counts of the counter in one second of the firmware's Stall, to turn counts into time under
// emulation.
VOID ReportCounterRate() {
  const UINT64 Start = ReadCounter();
  App.BootServices->Stall(1000000);
  ReportLine Line;
  Line << "bench counter-per-second " << (ReadCounter() - Start);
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
  Driver = InstanceOfImage(StartedImage);
  if (Driver != nullptr) {
    CompareExtraction("payload-64", 64, MaxRuns);
    CompareExtraction("payload-4096", 4096, 201);
    CompareExtraction("payload-1048576", 1 << 20, 21);
    CompareExtraction("payload-largest", LargestPayload, 11);
  }
  // The strict image's good path against the configuration-entry image's, on matching sections.
  Driver = StartOnce(StrictPath);
  Baseline = StartOnce(ConfigEntryPath);
  if (Driver != nullptr && Baseline != nullptr) {
    CompareExtraction("strict-payload-64", 64, MaxRuns);
    CompareExtraction("strict-payload-4096", 4096, 201);
    CompareExtraction("strict-payload-1048576", 1 << 20, 21);
    CompareExtraction("strict-payload-largest", LargestPayload, 11);
  }
  ReportLine Done;
  Done << "bench done";
  Done.Print();
  ShutDown();
}
