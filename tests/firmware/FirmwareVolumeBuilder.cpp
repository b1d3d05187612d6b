// SPDX-License-Identifier: MIT
#include "FirmwareVolumeBuilder.h"

#include "Crc32GuidedSection.h"
#include "Crc32SectionLayout.h"
#include "Pi/DxeServices.h"
#include "Pi/PiFirmwareVolume.h"
#include "UefiApp.h"

namespace {

// Wraps one section in a small firmware volume built in pool and registers it with the DXE core,
// and also sets up two conditions around the driver: a configuration table entry and an override
// protocol. PublishVolumeWithSection sizes the image, has WriteVolumeHeader and WriteFileHeader
// fill in the checksummed headers, copies the section behind them and hands the image over. The
// publish, install and remove functions at the end work on state kept in static variables between
// calls.
constexpr UINT32 BlockSize = 512;
// The header with a block map of one entry and its zero terminator.
constexpr UINT16 VolumeHeaderLength =
    sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
// The file header follows the volume header directly, so this length must keep it aligned: 64 + 8
// = 72 bytes, a multiple of 8.
static_assert(VolumeHeaderLength % FFS_FILE_ALIGNMENT == 0);

// With erase polarity 1, erased flash reads as ones and state bits are set by clearing them.
constexpr EFI_FFS_FILE_STATE ValidFileState = static_cast<EFI_FFS_FILE_STATE>(
    ~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));

// Returns the value that brings the sum of the little-endian 16-bit words to zero modulo 0x10000:
// a sum of 0x1234 gives 0xEDCC, and a sum of 0 gives 0 after the cast. An odd last byte is not
// counted.
UINT16 Checksum16(const UINT8 *Data, UINTN Length) {
  UINT16 Sum = 0;
  for (UINTN Index = 0; Index + 1 < Length; Index += 2) {
    Sum = static_cast<UINT16>(Sum + (Data[Index] | (Data[Index + 1] << 8)));
  }
  return static_cast<UINT16>(0x10000 - Sum);
}

// The same complement taken over bytes, modulo 0x100: a sum of 0x30 gives 0xD0.
UINT8 Checksum8(const UINT8 *Data, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = static_cast<UINT8>(Sum + Data[Index]);
  }
  return static_cast<UINT8>(0x100 - Sum);
}

// Expects the header bytes to be zero on entry: fields not set here stay zero, and the checksum
// field must count as zero while the sum is taken, so it is written last.
VOID WriteVolumeHeader(UINT8 *Volume, UINT32 VolumeLength) {
  auto *Header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Volume);
  Header->FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  Header->FvLength = VolumeLength;
  Header->Signature = EFI_FVH_SIGNATURE;
  Header->Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED |
                       EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_8;
  Header->HeaderLength = VolumeHeaderLength;
  Header->Revision = EFI_FVH_REVISION;
  Header->BlockMap[0] = {VolumeLength / BlockSize, BlockSize};
  auto *Terminator = reinterpret_cast<EFI_FV_BLOCK_MAP_ENTRY *>(Volume + sizeof(*Header));
  *Terminator = {0, 0};
  Header->Checksum = Checksum16(Volume, VolumeHeaderLength);
}

VOID WriteFileHeader(UINT8 *File, UINT32 FileLength) {
  auto *Header = reinterpret_cast<EFI_FFS_FILE_HEADER *>(File);
  Header->Name = TEST_FILE_NAME;
  Header->Type = EFI_FV_FILETYPE_FREEFORM;
  Header->Attributes = 0;
  WriteLittleEndian(Header->Size, sizeof(Header->Size), FileLength);
  // The header checksum is taken with State and the file checksum counted as zero.
  Header->HeaderChecksum = 0;
  Header->FileChecksum = 0;
  Header->State = 0;
  Header->HeaderChecksum = Checksum8(File, sizeof(*Header));
  // With Attributes at 0 the file asks for no checksum over its data, and the format then wants
  // this fixed value.
  Header->FileChecksum = FFS_FIXED_CHECKSUM;
  Header->State = ValidFileState;
}

} // namespace

// The size field counts the header too, so 10 bytes of data give a section of 14. Returns null
// when the pool is exhausted; otherwise the caller owns the block.
UINT8 *BuildRawSection(const UINT8 *Data, UINT32 Length) {
  const UINT32 Size = sizeof(EFI_COMMON_SECTION_HEADER) + Length;
  UINT8 *Section = static_cast<UINT8 *>(AllocatePoolOrNull(Size));
  if (Section != nullptr) {
    WriteLittleEndian(Section, SECTION_SIZE_FIELD_BYTES, Size);
    Section[SECTION_TYPE_OFFSET] = EFI_SECTION_RAW;
    Copy(Section + sizeof(EFI_COMMON_SECTION_HEADER), Data, Length);
  }
  return Section;
}

EFI_STATUS PublishVolumeWithSection(const UINT8 *Section, UINT32 SectionSize,
                                    EFI_FIRMWARE_VOLUME2_PROTOCOL **Volume) {
  auto *Dxe = static_cast<EFI_DXE_SERVICES *>(FindConfigurationTable(DXE_SERVICES_TABLE_GUID));
  if (Dxe == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINT32 FileLength = sizeof(EFI_FFS_FILE_HEADER) + SectionSize;
  // Room for the file and some erased space after it, in whole blocks.
  const UINT32 Used = VolumeHeaderLength + FileLength + BlockSize;
  // Rounds up to whole blocks. A section of 100 bytes makes a file of 124, Used is 72 + 124 + 512
  // = 708, and the volume takes 1024 bytes.
  const UINT32 VolumeLength = (Used + BlockSize - 1) / BlockSize * BlockSize;
  UINT8 *Image = static_cast<UINT8 *>(AllocatePoolOrNull(VolumeLength));
  if (Image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Ones first, so that the space after the file reads as erased; then zeros under the volume
  // header, which its checksum depends on.
  Fill(Image, VolumeLength, 0xFF);
  Fill(Image, VolumeHeaderLength, 0);
  WriteVolumeHeader(Image, VolumeLength);
  UINT8 *File = Image + VolumeHeaderLength;
  WriteFileHeader(File, FileLength);
  Copy(File + sizeof(EFI_FFS_FILE_HEADER), Section, SectionSize);

  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Dxe->ProcessFirmwareVolume(Image, VolumeLength, &Handle);
  if (EFI_ERROR(Status)) {
    // The image goes back to the pool only when the core refused it.
    App.BootServices->FreePool(Image);
    return Status;
  }
  return App.BootServices->HandleProtocol(Handle, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                          reinterpret_cast<VOID **>(Volume));
}

namespace {

EFI_GUID *ExtractionEntry;
EFI_HANDLE OverrideHandle;
UINT8 OverrideInterface;

} // namespace

// An entry that is already there (the suite's own, or one that a driver from flash published)
// is left alone.
VOID PublishExtractionEntry() {
  if (FindConfigurationTable(CRC32_SECTION_GUID) != nullptr) {
    return;
  }
  // The table keeps the pointer, not a copy, so the GUID lives in pool; the block is allocated
  // once and serves again after a removal.
  if (ExtractionEntry == nullptr) {
    ExtractionEntry = static_cast<EFI_GUID *>(AllocatePoolOrNull(sizeof(EFI_GUID)));
    *ExtractionEntry = CRC32_SECTION_GUID;
  }
  App.BootServices->InstallConfigurationTable(&CRC32_SECTION_GUID, ExtractionEntry);
}

// Installing a null table deletes the entry under this GUID, whoever published it. ExtractionEntry
// stays allocated for the next publication.
VOID RemoveExtractionEntry() {
  App.BootServices->InstallConfigurationTable(&CRC32_SECTION_GUID, nullptr);
}

// The null handle makes the firmware create a new one, which is kept for the removal. One variable
// holds it, so a second install needs a removal in between.
VOID InstallOverridePolicy() {
  OverrideHandle = nullptr;
  App.BootServices->InstallProtocolInterface(&OverrideHandle, &OVERRIDE_POLICY_PROTOCOL_GUID,
                                             EFI_NATIVE_INTERFACE, &OverrideInterface);
}

// The interface pointer must be the one given at installation, or the firmware does not find the
// protocol to remove.
VOID RemoveOverridePolicy() {
  App.BootServices->UninstallProtocolInterface(OverrideHandle, &OVERRIDE_POLICY_PROTOCOL_GUID,
                                               &OverrideInterface);
}
