// SPDX-License-Identifier: MIT
// The CRC32 GUIDed section: a GUID-defined section of CRC32_SECTION_GUID whose GUID-specific
// header is the CRC-32 of the payload. One definition serves the driver, the host tools and the
// tests.
//
// Fields are little-endian and a section may sit at any address; these helpers never read more
// of it than the field they name.
#pragma once

#include "Crc32GuidedSection.h"
#include "Pi/PiFirmwareFile.h"

struct CRC32_GUIDED_SECTION_HEADER {
  EFI_GUID_DEFINED_SECTION GuidedSectionHeader;
  UINT32 PayloadCrc32;
};
static_assert(sizeof(CRC32_GUIDED_SECTION_HEADER) == 28);
static_assert(__builtin_offsetof(CRC32_GUIDED_SECTION_HEADER, PayloadCrc32) == 24);

inline constexpr UINT32 CRC32_SECTION_HEADER_SIZE = sizeof(CRC32_GUIDED_SECTION_HEADER);
inline constexpr UINT32 SECTION_SIZE_FIELD_BYTES = sizeof(EFI_COMMON_SECTION_HEADER::Size);
inline constexpr UINTN SECTION_TYPE_OFFSET = __builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type);
inline constexpr UINTN SECTION_GUID_OFFSET =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid);
inline constexpr UINTN SECTION_DATA_OFFSET_OFFSET =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset);
inline constexpr UINTN SECTION_ATTRIBUTES_OFFSET =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, Attributes);
inline constexpr UINTN SECTION_PAYLOAD_CRC32_OFFSET =
    __builtin_offsetof(CRC32_GUIDED_SECTION_HEADER, PayloadCrc32);

// Both processors that UEFI images are built for here store little-endian, so a field is read
// with a fixed-size copy: one plain load at any alignment, which the compiler never turns into
// a call.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline UINT16 ReadUint16(const UINT8 *Field) {
  UINT16 Value;
  __builtin_memcpy(&Value, Field, sizeof(Value));
  return Value;
}

inline UINT32 ReadUint32(const UINT8 *Field) {
  UINT32 Value;
  __builtin_memcpy(&Value, Field, sizeof(Value));
  return Value;
}

// Exactly three bytes: nothing past the Size field is read.
inline UINT32 ReadUint24(const UINT8 *Field) {
  return ReadUint16(Field) | static_cast<UINT32>(Field[2]) << 16;
}

constexpr VOID WriteLittleEndian(UINT8 *Field, UINTN Bytes, UINT32 Value) {
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Field[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

// The 24-bit length of the whole section; the Type byte beside it never adds to it, and
// 0xFFFFFF is an ordinary length here (no extended-length field is read).
inline UINT32 SectionSize(const UINT8 *Section) {
  static_assert(SECTION_SIZE_FIELD_BYTES == 3);
  return ReadUint24(Section);
}

inline UINT16 SectionDataOffset(const UINT8 *Section) {
  return ReadUint16(Section + SECTION_DATA_OFFSET_OFFSET);
}

inline UINT16 SectionAttributes(const UINT8 *Section) {
  return ReadUint16(Section + SECTION_ATTRIBUTES_OFFSET);
}

inline UINT32 SectionPayloadCrc32(const UINT8 *Section) {
  return ReadUint32(Section + SECTION_PAYLOAD_CRC32_OFFSET);
}

inline bool SectionHasCrc32Guid(const UINT8 *Section) {
  return GuidBytesEqual(Section + SECTION_GUID_OFFSET, &CRC32_SECTION_GUID);
}

struct CRC32_SECTION_FIELDS {
  UINT32 SectionSize;
  EFI_SECTION_TYPE Type;
  UINT16 DataOffset;
  UINT16 Attributes;
  UINT32 PayloadCrc32;
};

// Writes the 28-byte header of a CRC32 GUIDed section. The bytes between the header and
// DataOffset, and the payload, are the caller's.
inline VOID WriteCrc32SectionHeader(UINT8 *Section, const CRC32_SECTION_FIELDS &Fields) {
  WriteLittleEndian(Section, SECTION_SIZE_FIELD_BYTES, Fields.SectionSize);
  Section[SECTION_TYPE_OFFSET] = Fields.Type;
  const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&CRC32_SECTION_GUID);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Section[SECTION_GUID_OFFSET + Index] = Guid[Index];
  }
  WriteLittleEndian(Section + SECTION_DATA_OFFSET_OFFSET, 2, Fields.DataOffset);
  WriteLittleEndian(Section + SECTION_ATTRIBUTES_OFFSET, 2, Fields.Attributes);
  WriteLittleEndian(Section + SECTION_PAYLOAD_CRC32_OFFSET, sizeof(UINT32), Fields.PayloadCrc32);
}
