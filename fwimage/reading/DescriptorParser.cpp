// SPDX-License-Identifier: MIT
// A flash image may start with a flash descriptor, which divides the flash into regions: the
// descriptor itself, the BIOS region that holds the firmware volumes, the management engine's
// firmware, GbE, platform data and more. Only the BIOS region is the firmware's: the others are
// kept whole, and only the BIOS region is walked for volumes.

#include "ParseContext.h"

#include <algorithm>

namespace FwImage {

namespace {

// FLVALSIG, 16 bytes into the descriptor (the bytes before it are reserved).
constexpr std::uint64_t SignatureOffset = 0x10;
constexpr std::uint32_t DescriptorSignature = 0x0FF0A55A;
// FLMAP0 and FLMAP1, after the signature: where the descriptor's sections start.
constexpr std::uint64_t FlashMap0Offset = 0x14;
constexpr std::uint64_t FlashMap1Offset = 0x18;
// A section base is 8 bits of its offset, bits 11:4; FLMAP0 holds the component section's
// (FCBA) in bits 7:0 and the region section's (FRBA) in bits 23:16, FLMAP1 the master
// section's (FMBA) in bits 7:0 and the PCH straps' (FPSBA) in bits 23:16.
constexpr unsigned SectionBaseShift = 4;
constexpr std::uint32_t SectionBaseMask = 0xFF;
constexpr unsigned LowBaseAt = 0;
constexpr unsigned HighBaseAt = 16;
// The descriptor's sections all lie in its first 4 KiB.
constexpr std::uint64_t DescriptorSectionsEnd = 0x1000;
// FLREGn: the region's base in bits 14:0 and its limit in bits 30:16, both in 4 KiB units; the
// region covers base to limit, both included. A base of 0x7FFF (or any base above the limit)
// says the region is not used.
constexpr std::uint64_t RegionRegisterSize = 4;
constexpr std::uint32_t RegionFieldMask = 0x7FFF;
constexpr unsigned LimitAt = 16;
constexpr std::uint32_t UnusedBase = 0x7FFF;
constexpr std::uint64_t RegionUnit = 0x1000;

std::uint64_t SectionBase(std::uint32_t Map, unsigned At) {
  return static_cast<std::uint64_t>((Map >> At) & SectionBaseMask) << SectionBaseShift;
}

// How many region registers the region section holds: up to the next of the descriptor's
// sections, or all sixteen where none follows.
std::uint64_t RegionRegisters(std::uint64_t RegionSection, std::uint32_t Map0, std::uint32_t Map1) {
  std::uint64_t End = RegionSection + MostRegions * RegionRegisterSize;
  for (const std::uint64_t Other : {SectionBase(Map0, LowBaseAt), SectionBase(Map1, LowBaseAt),
                                    SectionBase(Map1, HighBaseAt)}) {
    if (Other > RegionSection) {
      End = std::min(End, Other);
    }
  }
  return (std::min(End, DescriptorSectionsEnd) - RegionSection) / RegionRegisterSize;
}

std::string RegionLabel(const RegionFacts &Region) {
  return "region " + std::to_string(Region.Number) + " (" + RegionName(Region.Number) + ", " +
         HexText(Region.Base) + " to " + HexText(Region.Limit) + ")";
}

// The regions the descriptor says are used, in the order of their numbers.
std::vector<RegionFacts> UsedRegions(ByteView View) {
  std::vector<RegionFacts> Regions;
  for (unsigned Number = 0; Number < MostRegions; Number++) {
    if (const std::optional<RegionFacts> Used = DescriptorRegion(View, Number).Used) {
      Regions.push_back(*Used);
    }
  }
  return Regions;
}

// The region as an element over the bytes of the image it covers; the BIOS region with its
// volumes as children.
Element RegionElement(ByteView View, std::uint64_t Base, const RegionFacts &Region,
                      const ParseContext &Context) {
  const std::uint64_t End = std::min(Region.Limit + 1, View.size());
  const ByteView Bytes = *View.Sub(Region.Base, End - Region.Base);
  Element Node = MakeLeaf(ElementKind::Region, Bytes, Base + Region.Base, Context);
  Node.Type = static_cast<std::uint8_t>(Region.Number);
  Node.Region = Region;
  if (Region.Limit >= View.size()) {
    Node.Problems.push_back({Base + Region.Base, RegionLabel(Region) +
                                                     " runs past the end of the " +
                                                     Grouped(View.size()) + "-byte image"});
  }
  if (Region.Number != BiosRegion) {
    return Node;
  }
  Node.HeaderSize = 0;
  if (!ParseVolumes(Bytes, Base + Region.Base, Context, Node)) {
    Node.Problems.push_back({Base + Region.Base, "the BIOS region holds no firmware volume"});
  }
  return Node;
}

void AddOutsideRegions(Element &Root, ByteView View, std::uint64_t Base, std::uint64_t From,
                       std::uint64_t To, const ParseContext &Context) {
  if (To > From) {
    Root.Children.push_back(
        MakeLeaf(ElementKind::Padding, *View.Sub(From, To - From), Base + From, Context));
  }
}

} // namespace

bool HasFlashDescriptor(ByteView View) {
  return View.U32(SignatureOffset) == DescriptorSignature && View.U32(FlashMap0Offset);
}

DescriptorEntry DescriptorRegion(ByteView View, unsigned Number) {
  const std::uint32_t Map0 = View.U32(FlashMap0Offset).value_or(0);
  const std::uint32_t Map1 = View.U32(FlashMap1Offset).value_or(0);
  const std::uint64_t RegionSection = SectionBase(Map0, HighBaseAt);
  DescriptorEntry Entry;
  Entry.Registers = RegionRegisters(RegionSection, Map0, Map1);
  if (Number >= Entry.Registers) {
    return Entry;
  }
  Entry.Register = View.U32(RegionSection + Number * RegionRegisterSize);
  if (!Entry.Register) {
    return Entry;
  }
  const std::uint32_t Base = *Entry.Register & RegionFieldMask;
  const std::uint32_t Limit = (*Entry.Register >> LimitAt) & RegionFieldMask;
  if (Base == UnusedBase) {
    Entry.Unused = "a base of " + HexText(UnusedBase) + " marks it unused";
  } else if (Base > Limit) {
    Entry.Unused = "its base " + HexText(Base) + " lies above its limit " + HexText(Limit);
  } else {
    Entry.Used = RegionFacts{Number, Base * RegionUnit, Limit * RegionUnit + RegionUnit - 1};
  }
  return Entry;
}

// The regions in the order of their place in the image. A region that overlaps one placed
// before it is a problem and not an element (the BIOS region is placed first, so that it is
// walked whatever overlaps it), as is one that starts past the end of the image; the bytes no
// region covers are padding, which nothing reads.
void ParseDescriptorImage(ByteView View, std::uint64_t Base, const ParseContext &Context,
                          Element &Root) {
  std::vector<RegionFacts> Regions = UsedRegions(View);
  std::stable_partition(Regions.begin(), Regions.end(),
                        [](const RegionFacts &Region) { return Region.Number == BiosRegion; });
  std::vector<RegionFacts> Placed;
  for (const RegionFacts &Region : Regions) {
    if (Region.Base >= View.size()) {
      Root.Problems.push_back({Base + Region.Base, RegionLabel(Region) +
                                                       " starts past the end of the " +
                                                       Grouped(View.size()) + "-byte image"});
      continue;
    }
    const auto Overlapped = std::find_if(Placed.begin(), Placed.end(), [&](const RegionFacts &It) {
      return Region.Base <= It.Limit && It.Base <= Region.Limit;
    });
    if (Overlapped != Placed.end()) {
      Root.Problems.push_back(
          {Base + Region.Base, RegionLabel(Region) + " overlaps " + RegionLabel(*Overlapped)});
      continue;
    }
    Placed.push_back(Region);
  }
  std::sort(Placed.begin(), Placed.end(),
            [](const RegionFacts &A, const RegionFacts &B) { return A.Base < B.Base; });
  std::uint64_t Covered = 0;
  for (const RegionFacts &Region : Placed) {
    AddOutsideRegions(Root, View, Base, Covered, Region.Base, Context);
    Root.Children.push_back(RegionElement(View, Base, Region, Context));
    Covered = std::min(Region.Limit + 1, View.size());
  }
  AddOutsideRegions(Root, View, Base, Covered, View.size(), Context);
  if (std::none_of(Placed.begin(), Placed.end(),
                   [](const RegionFacts &Region) { return Region.Number == BiosRegion; })) {
    Root.Problems.push_back({Base, "the flash descriptor places no BIOS region in the image"});
  }
}

} // namespace FwImage
