// SPDX-License-Identifier: MIT
// The firmware suite: a UEFI application that OVMF boots. It loads the driver image from its
// boot volume and proves it against the firmware's real loader, pool, protocol database,
// CalculateCrc32, CopyMem and section extraction. Each case reports one line on the console
// ("case NAME: pass" or "case NAME: FAIL why"); the run ends with a completion line and shuts
// the machine down. This file runs the families of cases, each in a file of its own
// (FirmwareSuite.h), and keeps the report.

#include "FirmwareSuite.h"
#include "Pi/DxeServices.h"

namespace Suite {

bool Strict;
bool ZeroBytePoolGivesABlock = true;

namespace {

// Present only on the boot that proves the guard below, in OVMF: the suite installs a stand-in
// for a firmware's own instance before it counts the handles, then tries the cases that have the
// firmware open CRC32 sections anyway, and each must fail without reading anything.
constexpr const CHAR16 *AttemptFirmwareReadsPath = u"\\crc32\\attempt-firmware-reads";

// Present only on a boot of a flash that carries the strict image: the driver under test refuses
// a section whose CRC does not match.
constexpr const CHAR16 *StrictPath = u"\\crc32\\strict";

// Present only on a boot of a flash that carries the driver: the suite then loads no driver and
// installs no configuration entry itself.
constexpr const CHAR16 *DeployedPath = u"\\crc32\\deployed";

// Present only on a boot of an edited flash image: one letter for each file of FlashFiles, S
// when it must read back as image signed, F as test failed.
constexpr const CHAR16 *FlashExpectPath = u"\\crc32\\flash\\expect";

} // namespace

// ---- Reporting -------------------------------------------------------------------------------

namespace {

UINTN CasesRun;
UINTN CasesFailed;
const char *CaseName;
bool CaseFailed;

} // namespace

VOID BeginCase(const char *Name) {
  CaseName = Name;
  CaseFailed = false;
}

// Records the first failed check of the case; later ones add a line of detail.
bool Expect(bool Holds, const char *What, UINT64 Seen, UINT64 Wanted) {
  if (!Holds) {
    ReportLine Line;
    Line << (CaseFailed ? "  also: " : "  detail: ") << CaseName << ": " << What << " (seen ";
    Line.Hex(Seen, 16) << ", wanted ";
    Line.Hex(Wanted, 16) << ")";
    Line.Print();
    CaseFailed = true;
  }
  return Holds;
}

bool ExpectStatus(EFI_STATUS Seen, EFI_STATUS Wanted, const char *What) {
  return Expect(Seen == Wanted, What, Seen, Wanted);
}

VOID EndCase() {
  CasesRun++;
  CasesFailed += CaseFailed ? 1 : 0;
  ReportLine Line;
  Line << "case " << CaseName << (CaseFailed ? ": FAIL" : ": pass");
  Line.Print();
}

// ---- Firmware that brings its own extraction -------------------------------------------------

// Set once the handles under CRC32_SECTION_GUID that no driver of ours installed are counted, or
// from the start where the firmware is known to bring an instance: either is reason enough.
bool OwnExtraction = ExpectedOwnInstances != 0;

namespace {

bool AttemptFirmwareReads;
ReportLine LeftOut;
UINTN LeftOutCount;

} // namespace

// Begins a case that has the firmware open CRC32 GUIDed sections itself (through its volumes,
// or its dispatcher through a guarded file). Where the firmware brings its own extraction its DXE
// core would hand them to that instance: the case is left out, and named at the end of the run.
bool BeginCaseThroughTheFirmware(const char *Name) {
  if (OwnExtraction && !AttemptFirmwareReads) {
    if (LeftOutCount++ == 0) {
      LeftOut << "not run: the firmware brings its own extraction:";
    }
    LeftOut << " " << Name;
    return false;
  }
  BeginCase(Name);
  return true;
}

// The guard in front of every read of a CRC32 section through the firmware's volumes: on firmware
// that brings its own extraction nothing is read, and the case fails.
bool MayReadThroughTheFirmware() {
  return Expect(!OwnExtraction, "a CRC32 section read through the firmware's volumes, refused: "
                                "the firmware brings its own extraction");
}

namespace {

// The stand-in: it extracts nothing, and it must never be called.
UINTN StandInCalls;

EFI_STATUS EFIAPI StandInExtractSection(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *, const VOID *,
                                        VOID **, UINTN *, UINT32 *) {
  StandInCalls++;
  return EFI_UNSUPPORTED;
}

EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL StandIn = {StandInExtractSection};

VOID InstallStandIn() {
  EFI_HANDLE Handle = nullptr;
  App.BootServices->InstallProtocolInterface(&Handle, &CRC32_SECTION_GUID, EFI_NATIVE_INTERFACE,
                                             &StandIn);
}

VOID StandInCase() {
  BeginCase("stand-in-instance-never-called");
  Expect(StandInCalls == 0, "calls of the stand-in's ExtractSection", StandInCalls, 0);
  EndCase();
}

VOID ReportLeftOut() {
  if (LeftOutCount != 0) {
    LeftOut.Print();
  }
}

// Before any driver is loaded: the instances of the protocol that the firmware brings itself,
// counted and never used. A firmware without section extraction (U-Boot) brings none.
VOID FirmwareInstancesCase(bool VolumePath) {
  BeginCase("firmware-own-crc32-instances");
  const UINTN Count = Crc32HandleCount();
  OwnExtraction = OwnExtraction || Count != 0;
  const UINTN Wanted = VolumePath ? ExpectedOwnInstances : 0;
  Expect(Count == Wanted, "handles under CRC32_SECTION_GUID", Count, Wanted);
  EndCase();
}

// What this firmware does where the UEFI standard leaves it room; reported, not judged.
VOID ReportFirmwareFacts() {
  ReportLine Vendor;
  Vendor << "note: firmware " << App.SystemTable->FirmwareVendor << " revision ";
  Vendor.Hex(App.SystemTable->FirmwareRevision);
  Vendor.Print();
  UINT8 Byte = 0;
  UINT32 Crc = UnwrittenWord;
  const EFI_STATUS CrcStatus = App.BootServices->CalculateCrc32(&Byte, 0, &Crc);
  ReportLine Line;
  Line << "note: CalculateCrc32 of no bytes returns ";
  Line.Hex(CrcStatus, 16) << " and leaves ";
  Line.Hex(Crc, 8);
  Line.Print();
  VOID *Empty = nullptr;
  const EFI_STATUS PoolStatus = App.BootServices->AllocatePool(EfiBootServicesData, 0, &Empty);
  Line << "note: AllocatePool of 0 bytes returns ";
  Line.Hex(PoolStatus, 16) << (Empty != nullptr ? " with a block" : " with no block");
  Line.Print();
  ZeroBytePoolGivesABlock = EFI_ERROR(PoolStatus) || Empty != nullptr;
  FreePoolIfSet(Empty);
  Line << "note: FreePool of a null pointer returns ";
  Line.Hex(App.BootServices->FreePool(nullptr), 16);
  Line.Print();
  // Whether Secure Boot is on and whether a platform key is enrolled (SetupMode 0), as the
  // firmware's variable store has them: OVMF32's packaged store, for one, has no keys.
  struct SECURE_BOOT_VARIABLE {
    const char *Name;
    const CHAR16 *VariableName;
  };
  constexpr SECURE_BOOT_VARIABLE Variables[] = {{"SecureBoot", u"SecureBoot"},
                                                {"SetupMode", u"SetupMode"}};
  Line << "note: Secure Boot variables:";
  for (const SECURE_BOOT_VARIABLE &Variable : Variables) {
    UINT8 Value = 0;
    UINTN Size = sizeof(Value);
    const EFI_STATUS Status = App.SystemTable->RuntimeServices->GetVariable(
        Variable.VariableName, &EFI_GLOBAL_VARIABLE, nullptr, &Size, &Value);
    Line << " " << Variable.Name << " ";
    if (EFI_ERROR(Status)) {
      Line << "unreadable (";
      Line.Hex(Status, 16) << ")";
    } else {
      Line << Value;
    }
  }
  Line.Print();
}

// The PI path of the firmware: DXE services to publish a volume, and the DXE core's section
// extraction behind its Firmware Volume2 protocol. U-Boot's UEFI has neither.
bool HasVolumePath() {
  const bool VolumePath = FindConfigurationTable(DXE_SERVICES_TABLE_GUID) != nullptr;
  if (!VolumePath) {
    ReportLine Line;
    Line << "note: no PI firmware-volume path (no DXE services table): the volume cases do not "
            "apply";
    Line.Print();
  }
  return VolumePath;
}

} // namespace

} // namespace Suite

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeApp(ImageHandle, SystemTable);
  using namespace Suite;
  ReportLine Line;
  Line << "crc32-firmware-suite: start";
  Line.Print();
  ReportFirmwareFacts();
  const bool SecureBoot = IsSecureBootRun();
  if (SecureBoot) {
    SecureBootCases();
  }

  AttemptFirmwareReads = BootFileExists(AttemptFirmwareReadsPath);
  if (AttemptFirmwareReads) {
    InstallStandIn();
  }
  const bool VolumePath = HasVolumePath();
  const bool Deployed = BootFileExists(DeployedPath);
  Strict = BootFileExists(StrictPath);
  if (Deployed) {
    DeployedDriverCase();
  } else {
    FirmwareInstancesCase(VolumePath);
    if (VolumePath) {
      VolumeCaseWithoutTheDriver();
    }
    StartFaultCases();
    StartCase();
  }
  if (Driver != nullptr) {
    if (!Deployed) {
      StartWithWarningsCase();
    }
    ExtractResultCases();
    ExtractEdgeCases();
    if (VolumePath) {
      VolumeCases(!Deployed);
    }
    FixtureCases(VolumePath);
    UINT8 *FlashExpect = nullptr;
    UINTN FlashExpectSize = 0;
    if (!EFI_ERROR(ReadBootFile(FlashExpectPath, &FlashExpect, &FlashExpectSize))) {
      FlashCases(FlashExpect, FlashExpectSize);
    }
    FreePoolIfSet(FlashExpect);
  }
  if (Deployed) {
    DeployedDispatchCases();
    if (SecureBoot && Driver != nullptr) {
      Line << "note: under Secure Boot the dispatcher started the unsigned files of the flash: "
              "the image checks apply to images from outside the flash";
      Line.Print();
    }
  }

  if (AttemptFirmwareReads) {
    StandInCase();
  }
  ReportLeftOut();
  Line << "crc32-firmware-suite: complete: " << CasesRun << " cases, " << CasesFailed << " failed";
  Line.Print();
  ShutDown();
}
