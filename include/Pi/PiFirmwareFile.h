// SPDX-License-Identifier: MIT
// Sections of the PI firmware-file format: the common section header, the GUID-defined section
// and the values of their Type and Attributes fields.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef UINT8 EFI_SECTION_TYPE;
// Encapsulation sections.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
// Leaf sections.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

// Size is a 24-bit little-endian length of the whole section, header included.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(__builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

inline constexpr UINT32 EFI_SECTION_MAX_SIZE = 0xFFFFFF;

// A Size of 0xFFFFFF says that the 32-bit ExtendedSize after the common header holds the length.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(__builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);

// The compression section: its CompressionType says how the section stream after it is coded.
inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
inline constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;
struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
static_assert(__builtin_offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) == 4);
static_assert(__builtin_offsetof(EFI_COMPRESSION_SECTION, CompressionType) == 8);
// The packed length of the header, without the tail padding of the C structure.
inline constexpr UINT32 EFI_COMPRESSION_SECTION_HEADER_SIZE = 9;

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

struct EFI_GUID_DEFINED_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION2, SectionDefinitionGuid) == 8);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION2, DataOffset) == 24);
static_assert(__builtin_offsetof(EFI_GUID_DEFINED_SECTION2, Attributes) == 26);

// The version section: a build number, then a NUL-terminated UCS-2 string. The user-interface
// section holds the NUL-terminated UCS-2 name alone.
struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
};
static_assert(sizeof(EFI_VERSION_SECTION) == 6);

// Sections in a section stream start on 4-byte boundaries.
inline constexpr UINTN SECTION_ALIGNMENT = 4;

// Attributes of a GUID-defined section.
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;
