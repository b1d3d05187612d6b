// SPDX-License-Identifier: MIT
#include "Placement.h"

#include "ImageMachine.h"
#include "Layout.h"
#include "Locate.h"
#include "ParseContext.h"
#include "SectionBody.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>
#include <vector>

namespace FwImage {

namespace {

// Two images that agree on one address are the least that shows a volume placed.
constexpr std::size_t LeastPlacedImages = 2;

struct PlacedImage {
  Guid File;
  std::string Label;    // the file's, for messages
  std::uint64_t Offset; // of the image's first byte in the volume
  std::uint64_t Linked; // the address that byte is linked to lie at
};

// The files whose images run where they lie: the SEC and PEI cores and the PEIMs, which run
// before memory is there to load them into. The DXE phase loads the images of the other files
// into memory and relocates them there, wherever they lie in the volume.
bool RunsInPlace(std::uint8_t FileType) {
  return FileType == EFI_FV_FILETYPE_SECURITY_CORE || FileType == EFI_FV_FILETYPE_PEI_CORE ||
         FileType == EFI_FV_FILETYPE_PEIM || FileType == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

bool IsImage(const Element &Node) {
  return Node.Kind == ElementKind::Section &&
         (Node.Type == EFI_SECTION_PE32 || Node.Type == EFI_SECTION_TE);
}

// The images of files that run in place that lie in the bytes of the volume at VolumeOffset of
// Space: images in decoded bytes are copied out before they run, and files that are not live
// are not run at all. A volume image file's inner volume is searched for such files.
void CollectImages(const Element &Node, const DecodedSpace *Space, std::uint64_t VolumeOffset,
                   const Element *File, std::vector<PlacedImage> &Found) {
  if (Node.Space.get() != Space) {
    return;
  }
  if (Node.Kind == ElementKind::File) {
    if (!IsLive(Node) || !Node.Id) {
      return;
    }
    File = RunsInPlace(Node.Type) ? &Node : nullptr;
  }
  if (IsImage(Node) && File != nullptr) {
    const std::uint64_t BodyAt = SectionBodyOffset(Node);
    if (const std::optional<std::uint64_t> Linked =
            ImageLinkedAddress(Node.Bytes.subspan(BodyAt), Node.Type)) {
      Found.push_back({*File->Id, FileLabel(*File), Node.Offset + BodyAt - VolumeOffset, *Linked});
    }
    return;
  }
  for (const Element &Child : Node.Children) {
    CollectImages(Child, Space, VolumeOffset, File, Found);
  }
}

std::vector<PlacedImage> ImagesOf(const Element &Volume, std::uint64_t VolumeOffset) {
  std::vector<PlacedImage> Found;
  for (const Element &Child : Volume.Children) {
    CollectImages(Child, Volume.Space.get(), VolumeOffset, nullptr, Found);
  }
  return Found;
}

std::optional<std::uint64_t> AgreedBase(const std::vector<PlacedImage> &Images) {
  if (Images.size() < LeastPlacedImages) {
    return std::nullopt;
  }
  const std::uint64_t Base = Images[0].Linked - Images[0].Offset;
  const bool Agree = std::all_of(Images.begin(), Images.end(), [&](const PlacedImage &Image) {
    return Image.Linked - Image.Offset == Base;
  });
  return Agree ? std::optional<std::uint64_t>(Base) : std::nullopt;
}

// "back by 0x1000, to 0x821160" or "forward by ...".
std::string Move(std::uint64_t From, std::uint64_t To) {
  return (To < From ? "back by " + HexText(From - To) : "forward by " + HexText(To - From)) +
         ", to " + HexText(To);
}

} // namespace

std::optional<std::uint64_t> PlacedVolumeBase(const Element &Volume) {
  return AgreedBase(ImagesOf(Volume, Volume.Offset));
}

std::optional<std::string> PlacementFault(const Element &Volume,
                                          std::span<const std::uint8_t> NewVolume) {
  const std::vector<PlacedImage> Before = ImagesOf(Volume, Volume.Offset);
  const std::optional<std::uint64_t> Base = AgreedBase(Before);
  if (!Base) {
    return std::nullopt;
  }
  const ByteView View(NewVolume);
  const std::optional<VolumeHeaderCheck> Check = CheckVolumeHeader(View);
  if (!Check || !Check->Openable) {
    return VolumeLabel(Volume) + " runs its images in place at " + HexText(*Base) +
           ", and after the edit its header cannot be read to tell where they lie";
  }
  std::uint64_t Budget = MaximumDecodedImageSize;
  const Element After = ParseVolume(View, 0, *Check, ParseContext{0, &Budget, nullptr, false});
  const std::string Runs = "the " + VolumeLabel(Volume) +
                           (Volume.Space ? " inside " + Volume.Space->Text() : "") +
                           " runs its images in place at " + HexText(*Base) + ": ";
  for (const PlacedImage &Image : ImagesOf(After, 0)) {
    const std::uint64_t Lies = *Base + Image.Offset;
    if (Image.Linked == Lies) {
      continue;
    }
    const auto Was = std::find_if(Before.begin(), Before.end(), [&](const PlacedImage &Old) {
      return Old.File == Image.File && Old.Linked == Image.Linked;
    });
    if (Was != Before.end()) {
      return Runs + "moving " + Image.Label + " " + Move(*Base + Was->Offset, Lies) +
             ", would leave it where it is not linked to run (it is linked for " +
             HexText(Image.Linked) + ")";
    }
    return Runs + "the image of " + Image.Label + " would lie at " + HexText(Lies) +
           ", and it is linked to run at " + HexText(Image.Linked) +
           ": give an image linked for its place";
  }
  return std::nullopt;
}

} // namespace FwImage
