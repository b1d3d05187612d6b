// SPDX-License-Identifier: MIT
// A flash that carries the driver: the dispatcher started it, and what it did with the
// guarded drivers of the flash.

#include "DeployedFlash.h"
#include "FirmwareSuite.h"

namespace Suite {

namespace {

// Present only on a deployed flash in which the probe took the place of RamDiskDxe's image.
constexpr const CHAR16 *ReplacedPath = u"\\crc32\\replaced";

// A probe's image read back through the firmware's volumes, with the authentication status
// Wanted.
VOID ExpectProbeReadsAs(const EFI_GUID &Probe, UINT32 Wanted) {
  const FLASH_READ Read =
      MayReadThroughTheFirmware() ? ReadFlashFile(Probe, EFI_SECTION_PE32) : FLASH_READ{};
  if (ExpectStatus(Read.Status, EFI_SUCCESS, "ReadSection of the probe's image")) {
    Expect(Read.Word == Wanted, "authentication status", Read.Word, Wanted);
  }
  FreePoolIfSet(Read.Buffer);
}

} // namespace

// Before the suite does anything: the firmware's dispatcher started the driver from flash.
VOID DeployedDriverCase() {
  BeginCase("deployed-protocol-from-flash");
  const UINTN Count = Crc32HandleCount();
  const UINTN Wanted = ExpectedOwnInstances + 1;
  Expect(Count == Wanted, "handles under CRC32_SECTION_GUID", Count, Wanted);
  const CRC32_INSTANCE Instance = FindCrc32Instance(
      [](const EFI_LOADED_IMAGE_PROTOCOL *Image, const VOID *) {
        return LoadedFromFlashFile(Image, Strict ? STRICT_DRIVER_FILE : CONFIG_ENTRY_DRIVER_FILE);
      },
      nullptr);
  if (Instance.Protocol != nullptr) {
    Driver = Instance.Protocol;
    DriverBase = Instance.Image->ImageBase;
    DriverSize = Instance.Image->ImageSize;
  }
  Expect(Driver != nullptr, "an instance whose image was loaded from the driver's FFS file");
  // Every other handle is the firmware's own.
  OwnExtraction = OwnExtraction || Count > (Driver != nullptr ? 1U : 0U);
  Expect(FindConfigurationTable(CRC32_SECTION_GUID) != nullptr,
         "the driver published the configuration entry");
  EndCase();
}

// What the dispatcher did with the guarded drivers of the flash. A flash for firmware that
// brings its own extraction holds no guarded file: these cases are left out there.
VOID DeployedDispatchCases() {
  // RamDiskDxe's PE32 image replaced by the probe under its guard: the file, its dependency
  // expression and its guard kept, the probe started in its place and read back as signed.
  if (BootFileExists(ReplacedPath)) {
    if (BeginCaseThroughTheFirmware("deployed-probe-ran-in-place-of-ram-disk-dxe")) {
      Expect(ProbeStarted(RAM_DISK_DXE_FILE), "the probe started from RamDiskDxe's file");
      VOID *Interface = nullptr;
      ExpectStatus(
          App.BootServices->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, &Interface),
          EFI_NOT_FOUND, "no RAM disk protocol: RamDiskDxe's own image did not run");
      ExpectProbeReadsAs(RAM_DISK_DXE_FILE, SignedWord);
      EndCase();
    }
  } else if (BeginCaseThroughTheFirmware("deployed-guarded-firmware-driver-ran")) {
    VOID *Interface = nullptr;
    ExpectStatus(App.BootServices->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, &Interface),
                 EFI_SUCCESS, "the guarded RamDiskDxe installed the RAM disk protocol");
    EndCase();
  }

  if (BeginCaseThroughTheFirmware("deployed-good-probe-ran-and-reads-signed")) {
    Expect(ProbeStarted(GOOD_PROBE_FILE), "the good probe started");
    ExpectProbeReadsAs(GOOD_PROBE_FILE, SignedWord);
    EndCase();
  }

  // The strict image refuses the tampered probe's image: the dispatcher cannot start it, and the
  // boot goes on (this suite runs after it).
  if (Strict) {
    if (BeginCaseThroughTheFirmware("deployed-tampered-probe-not-started")) {
      Expect(!ProbeStarted(TAMPERED_PROBE_FILE), "the tampered probe did not start");
      FLASH_READ Read;
      if (MayReadThroughTheFirmware()) {
        CountExtractions();
        Read = ReadFlashFile(TAMPERED_PROBE_FILE, EFI_SECTION_PE32);
        StopCountingExtractions();
      }
      ExpectRefusedThroughTheFirmware(Read.Status, ExtractSectionCalls, LastExtractStatus);
      FreePoolIfSet(Read.Buffer);
      EndCase();
    }
    return;
  }

  // The word is fixed; what the firmware does with it is the platform's policy, measured here.
  if (!BeginCaseThroughTheFirmware("deployed-tampered-probe-reads-test-failed")) {
    return;
  }
  ExpectProbeReadsAs(TAMPERED_PROBE_FILE, TestFailedWord);
  EndCase();
  ReportLine Line;
  Line << "note: the dispatcher "
       << (ProbeStarted(TAMPERED_PROBE_FILE) ? "started the tampered probe anyway (test failed "
                                               "was not acted on)"
                                             : "did not start the tampered probe");
  Line.Print();
}

} // namespace Suite
