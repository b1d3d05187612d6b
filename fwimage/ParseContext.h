// What the parsers of volumes, files and sections share while they walk one image.
#pragma once

#include "ByteView.h"
#include "FirmwareImage.h"

namespace FwImage {

struct ParseContext {
  unsigned Depth = 0;                        // encapsulations and volumes entered so far
  std::uint64_t *DecodedBudget = nullptr;    // bytes that decoding may still add in this image
  std::shared_ptr<const DecodedSpace> Space; // null: the image itself
};

// The context one level further in; false (with a problem on Parent) past the depth limit.
bool EnterLevel(const ParseContext &Outer, ParseContext &Inner, Element &Parent);

// An element with no inner structure over View, which starts at Offset.
Element MakeLeaf(ElementKind Kind, ByteView View, std::uint64_t Offset,
                 const ParseContext &Context);

// Why View does not start with a sane volume header, or nothing when it does. Truncated is set
// when the header is sane but the volume runs past the end of View.
std::optional<std::string> VolumeHeaderFault(ByteView View, bool *Truncated = nullptr);

// A volume whose sane header (see VolumeHeaderFault) starts View, which ends with the volume.
Element ParseVolume(ByteView View, std::uint64_t Offset, const ParseContext &Context);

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
