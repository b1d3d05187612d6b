// SPDX-License-Identifier: MIT
// What the parsers of volumes, files and sections share while they walk one image.
#pragma once

#include "ByteView.h"
#include "FirmwareImage.h"

namespace FwImage {

struct ParseContext {
  unsigned Depth = 0;                        // encapsulations and volumes entered so far
  std::uint64_t *DecodedBudget = nullptr;    // bytes that decoding may still add in this image
  std::shared_ptr<const DecodedSpace> Space; // null: the image itself
  // A CRC32 section on its own, as `pack` writes it: its payload is any bytes, and only one
  // that forms a section stream is opened as sections.
  bool OpaquePayloads = false;
};

// The context one level further in; false (with a problem on Parent) past the depth limit.
bool EnterLevel(const ParseContext &Outer, ParseContext &Inner, Element &Parent);

// An element with no inner structure over View, which starts at Offset.
Element MakeLeaf(ElementKind Kind, ByteView View, std::uint64_t Offset,
                 const ParseContext &Context);

// What the volume header at the start of a view says of itself.
struct VolumeHeaderCheck {
  // Each field that cannot be right, named with its value: "FvLength 0x0 is less than ...".
  std::vector<std::string> Faults;
  // FvLength, when it holds the header and fits in the view: the volume's extent.
  std::optional<std::uint64_t> Length;
  // The extent is known and the files can be found (the header and extended header lengths
  // are sane): the volume is opened, with the faults as its problems.
  bool Openable = false;
  // The header's 16-bit word sum (0 when its checksum holds), where HeaderLength is sane and
  // lies inside the volume; not taken by a LengthsOnly check.
  std::optional<std::uint16_t> HeaderSum;
};

// Nothing when no volume is announced at the start of View (no _FVH signature stands where a
// header has it); else what is wrong with the header, if anything. LengthsOnly checks only what
// Length and Openable need, for a quick look ahead.
std::optional<VolumeHeaderCheck> CheckVolumeHeader(ByteView View, bool LengthsOnly = false);

// The volume whose header starts View, which ends with the volume. An openable header's volume
// is walked with Check's faults as its problems; any other is kept whole.
Element ParseVolume(ByteView View, std::uint64_t Offset, const VolumeHeaderCheck &Check,
                    const ParseContext &Context);

// The volumes in Space, which starts at Base in the image, and the padding between them, as
// Parent's children; whether there was a volume.
bool ParseVolumes(ByteView Space, std::uint64_t Base, const ParseContext &Context, Element &Parent);

// Whether View starts with a flash descriptor (FLVALSIG).
bool HasFlashDescriptor(ByteView View);
// What the flash descriptor at the start of View says of region Number: the region section's
// count of region registers (FLREGn), and where it has one for Number, its value and the region
// it places, or why it leaves the region unused ("a base of 0x7FFF marks it unused", or a base
// above the limit).
struct DescriptorEntry {
  std::uint64_t Registers = 0;
  std::optional<std::uint32_t> Register;
  std::optional<RegionFacts> Used;
  std::string Unused;
};
DescriptorEntry DescriptorRegion(ByteView View, unsigned Number);
// The regions of an image that starts with a flash descriptor, at Base in the input, as Root's
// children; the BIOS region is walked for volumes.
void ParseDescriptorImage(ByteView View, std::uint64_t Base, const ParseContext &Context,
                          Element &Root);

// Whether View starts with an update capsule: one of the FMP capsule's GUID, or another whose
// header's sizes fit and whose body starts with a flash descriptor or a volume.
bool IsCapsule(ByteView View);
// The capsule at the start of View, and any bytes after it, as Root's children.
void ParseCapsuleImage(ByteView View, const ParseContext &Context, Element &Root);
// A flash image inside a capsule, at Base in the input: its regions, or its volumes and the
// bytes between them, as Node's children; a problem on Node when it holds neither.
void ParseInnerImage(ByteView View, std::uint64_t Base, const ParseContext &Context, Element &Node);

// The used-size extension entry of a volume's extended header: where its UsedSize field lies in
// the volume, and what it says. Nothing when the volume has none; the entries are looked through
// only as far as each one's size fits in the extended header.
struct UsedSizeEntry {
  std::uint64_t At;
  std::uint32_t UsedSize;
};
std::optional<UsedSizeEntry> FindUsedSizeEntry(ByteView Volume);

// Where a walked volume's trailing free space begins, in the volume: the end of its last file,
// or where its files would begin when it has none.
std::uint64_t FreeSpaceStart(const Element &Volume);

// An FFS file that is the whole of View, as `ffs` writes them; nothing when View is not one.
std::optional<Element> ParseBareFile(ByteView View, const ParseContext &Context);

// Splits a section stream into Parent's children; problems go to Parent.
void ParseSectionStream(ByteView Stream, std::uint64_t Offset, const ParseContext &Context,
                        Element &Parent);

std::string HexText(std::uint64_t Value);

// Why an element (What, "section at 0x40" say) does not fit in its parent (ParentName): the
// Length it claims against the Remaining bytes, or no length at all when its header is cut off.
std::string LengthFault(const std::string &What, std::optional<std::uint64_t> Length,
                        std::uint64_t Remaining, const char *ParentName);

constexpr std::uint64_t AlignUp(std::uint64_t Value, std::uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

} // namespace FwImage
