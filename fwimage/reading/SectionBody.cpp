// SPDX-License-Identifier: MIT
#include "SectionBody.h"

#include "ByteView.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Uefi/Capsule.h"

#include <algorithm>

namespace FwImage {

namespace {

// Works out where an element's own header ends from its raw bytes, so it also serves elements that
// were never opened. OwnHeaderSize trusts the model's HeaderSize where there are children or
// decoded bytes, and otherwise goes by kind, leaving sections to SectionBodyOffset. Sizes taken
// from the bytes are capped at the element's length.
constexpr std::uint64_t CommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr std::uint64_t ExtendedHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
constexpr std::uint64_t CompressionFieldsSize =
    EFI_COMPRESSION_SECTION_HEADER_SIZE - sizeof(EFI_COMMON_SECTION_HEADER);
constexpr std::uint64_t BuildNumberSize = sizeof(EFI_VERSION_SECTION::BuildNumber);
constexpr std::uint64_t DataOffsetAfterHeader =
    __builtin_offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) - CommonHeaderSize;
constexpr std::uint64_t VolumeHeaderLengthOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength);

} // namespace

std::uint64_t SectionBodyOffset(const Element &Section) {
  const ByteView View(Section.Bytes);
  // All 24 size bits set announce the longer header; a view too short for the field counts as
  // having the common one.
  const bool Extended = View.U24(0) == EFI_SECTION_MAX_SIZE;
  const std::uint64_t Header = Extended ? ExtendedHeaderSize : CommonHeaderSize;
  std::uint64_t Fields = 0;
  switch (Section.Type) {
  case EFI_SECTION_COMPRESSION:
    Fields = CompressionFieldsSize;
    break;
  case EFI_SECTION_GUID_DEFINED:
    // DataOffset counts from the start of the section, so it is returned as it is and not added to
    // Header.
    return std::min<std::uint64_t>(View.U16(Header + DataOffsetAfterHeader).value_or(Header),
                                   View.size());
  case EFI_SECTION_VERSION:
    Fields = BuildNumberSize;
    break;
  case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
    Fields = sizeof(EFI_GUID);
    break;
  default:
    break;
  }
  // A version section's body starts at 4 + 2 = 6, or at 8 + 2 = 10 with the extended header.
  return std::min(Header + Fields, View.size());
}

std::uint64_t OwnHeaderSize(const Element &Node) {
  if (!Node.Children.empty() || Node.Decoded) {
    return Node.HeaderSize;
  }
  const ByteView View(Node.Bytes);
  switch (Node.Kind) {
  case ElementKind::Volume:
    return std::min<std::uint64_t>(View.U16(VolumeHeaderLengthOffset).value_or(0), View.size());
  case ElementKind::File:
    return std::min<std::uint64_t>(
        Node.LargeFile ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER), View.size());
  case ElementKind::Section:
    return SectionBodyOffset(Node);
  case ElementKind::Capsule: {
    // A capsule whose sizes do not fit is not opened, but its header was read: its fields, and
    // as much more as its HeaderSize claims within the input.
    const std::uint64_t Fields = sizeof(EFI_CAPSULE_HEADER);
    // A HeaderSize of 16 still gives the 28 bytes of the fields, unless the input itself is
    // shorter.
    const std::uint64_t Claimed =
        Node.Capsule ? std::max<std::uint64_t>(Node.Capsule->HeaderSize, Fields) : Fields;
    return std::min<std::uint64_t>(Claimed, View.size());
  }
  default:
    return 0;
  }
}

} // namespace FwImage
