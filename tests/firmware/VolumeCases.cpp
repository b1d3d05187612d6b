// SPDX-License-Identifier: MIT
// The firmware's own section extraction opening a CRC32 GUIDed section of a volume: without
// the driver, without the configuration entry, and with a good, a tampered and an
// overridden section.

#include "FirmwareSuite.h"
#include "FirmwareVolumeBuilder.h"

namespace Suite {

namespace {

constexpr UINT32 VolumePayloadLength = 600;

} // namespace

VOID VolumeCaseWithoutTheDriver() {
  if (!BeginCaseThroughTheFirmware("volume-without-driver-is-protocol-error")) {
    return;
  }
  UINT8 Data[VolumePayloadLength];
  FillPattern(Data, sizeof(Data), 7);
  UINT32 Size = 0;
  UINT8 *Section = BuildVolumeSection(Data, sizeof(Data), true, &Size);
  PublishExtractionEntry();
  const VOLUME_READ Read = ReadThroughVolume(Section, Size);
  RemoveExtractionEntry();
  ExpectStatus(Read.PublishStatus, EFI_SUCCESS, "ProcessFirmwareVolume");
  ExpectStatus(Read.Status, EFI_PROTOCOL_ERROR, "ReadSection status");
  FreePoolIfSet(Section);
  EndCase();
}

// WithoutTheEntry: the suite owns the configuration entry and may take it away for a case (a
// driver that published its own keeps it), on a firmware whose extraction is gated by it.
VOID VolumeCases(bool WithoutTheEntry) {
  UINT8 Data[VolumePayloadLength];
  FillPattern(Data, sizeof(Data), 9);
  UINT32 Size = 0;
  UINT8 *Good = BuildVolumeSection(Data, sizeof(Data), true, &Size);
  UINT8 *Tampered = BuildVolumeSection(Data, sizeof(Data), false, &Size);

  if (WithoutTheEntry &&
      BeginCaseThroughTheFirmware("volume-without-configuration-entry-is-protocol-error")) {
    RemoveExtractionEntry();
    const VOLUME_READ Missing = ReadThroughVolume(Good, Size);
    ExpectStatus(Missing.Status, EFI_PROTOCOL_ERROR, "ReadSection status");
    EndCase();
  }

  PublishExtractionEntry();
  if (BeginCaseThroughTheFirmware("volume-good-section")) {
    ExpectReadBack(ReadThroughVolume(Good, Size), Data, sizeof(Data), SignedWord);
    EndCase();
  }

  if (BeginCaseThroughTheFirmware("volume-tampered-section")) {
    const VOLUME_READ Read = ReadThroughVolume(Tampered, Size);
    if (Strict) {
      ExpectStatus(Read.PublishStatus, EFI_SUCCESS, "ProcessFirmwareVolume");
      ExpectRefusedThroughTheFirmware(Read.Status, Read.ExtractCalls, Read.ExtractStatus);
      FreePoolIfSet(Read.Buffer);
    } else {
      ExpectReadBack(Read, Data, sizeof(Data), TestFailedWord);
    }
    EndCase();
  }

  if (BeginCaseThroughTheFirmware("volume-override-policy")) {
    InstallOverridePolicy();
    const VOLUME_READ Overridden = ReadThroughVolume(Tampered, Size);
    RemoveOverridePolicy();
    ExpectReadBack(Overridden, Data, sizeof(Data), OverrideWord);
    EndCase();
  }

  FreePoolIfSet(Good);
  FreePoolIfSet(Tampered);
}

} // namespace Suite
