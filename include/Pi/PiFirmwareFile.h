// Sections of the PI firmware-file format: the common section header, the GUID-defined section
// and the values of their Type and Attributes fields.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef UINT8 EFI_SECTION_TYPE;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

// Size is a 24-bit little-endian length of the whole section, header included.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(__builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

inline constexpr UINT32 EFI_SECTION_MAX_SIZE = 0xFFFFFF;

struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid) == 4);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION, Attributes) == 22);

// Attributes of a GUID-defined section.
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;
