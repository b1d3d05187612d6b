// SPDX-License-Identifier: MIT
// Puts a section into a firmware volume of its own, in pool memory, and hands the volume to the
// DXE core, so that the firmware's own section extraction opens it through Firmware Volume2.
#pragma once

#include "Pi/FirmwareVolume2.h"

// The one freeform file of each such volume.
inline constexpr EFI_GUID TEST_FILE_NAME = {
    0x3C5A2E71, 0x0B7D, 0x4E2A, {0x9B, 0x61, 0x5D, 0x28, 0xC4, 0x17, 0xA0, 0x3E}};

// A raw section (common header, then Data) in pool memory.
UINT8 *BuildRawSection(const UINT8 *Data, UINT32 Length);

// Builds a volume holding one freeform file made of Section, processes it, and returns the
// volume's Firmware Volume2 protocol. The volume stays in pool for the rest of the boot: the
// DXE core keeps using it.
EFI_STATUS PublishVolumeWithSection(const UINT8 *Section, UINT32 SectionSize,
                                    EFI_FIRMWARE_VOLUME2_PROTOCOL **Volume);

// What a platform provides around the driver. This DXE core hands a GUIDed section to an
// extraction protocol only when the configuration table holds an entry under the section's
// GUID whose data is that GUID.
VOID PublishExtractionEntry();
VOID RemoveExtractionEntry();
// Any protocol under OVERRIDE_POLICY_PROTOCOL_GUID switches the driver's CRC test off.
VOID InstallOverridePolicy();
VOID RemoveOverridePolicy();
