// SPDX-License-Identifier: MIT
#include "ReplaceRegion.h"

#include "ParseContext.h"
#include "Scan.h"

#include <algorithm>

namespace FwImage {

namespace {

// "region 1 (BIOS), 0x100000 bytes from 0x100000 to 0x1FFFFF"
std::string RegionText(const Element &Region) {
  return "region " + std::to_string(Region.Region->Number) + " (" +
         RegionName(Region.Region->Number) + "), " +
         HexText(Region.Region->Limit - Region.Region->Base + 1) + " bytes from " +
         HexText(Region.Region->Base) + " to " + HexText(Region.Region->Limit);
}

// Why the image as replaced does not walk clean: its first problem, or a CRC32 section that does
// not match.
std::optional<std::string> WalkFault(const Bytes &Output, bool AllowUnopened) {
  FirmwareImage Replaced = ParseImage(Output);
  if (AllowUnopened) {
    AcceptUnopened(Replaced.Root);
  }
  if (std::optional<EditError> Fault = ImageFault(Replaced)) {
    return Fault->Message;
  }
  for (const Crc32Finding &Section : ScanTree(Replaced.Root).Crc32Sections) {
    if (Section.Facts.Verdict != Crc32Verdict::Match) {
      return std::string("the CRC32 GUIDed section ") + Section.At.Where() + " is " +
             Crc32VerdictName(Section.Facts.Verdict) +
             (Section.Facts.Why.empty() ? "" : " (" + Section.Facts.Why + ")");
    }
  }
  return std::nullopt;
}

} // namespace

OrError<Bytes> ReplaceRegion(const FirmwareImage &Image, unsigned Number, const Bytes &Content,
                             bool AllowUnopened) {
  const std::variant<const Element *, EditError> Found = FindRegion(Image.Root, Number);
  if (const EditError *Error = std::get_if<EditError>(&Found)) {
    return *Error;
  }
  const Element &Region = *std::get<const Element *>(Found);
  if (Number == 0) {
    return EditError{"region 0 is the flash descriptor, whose layout says where every region "
                     "lies: it is not replaced as a region (a new layout is a new flash image)"};
  }
  const std::uint64_t Size = Region.Region->Limit - Region.Region->Base + 1;
  if (Region.Bytes.size() != Size) {
    return EditError{RegionText(Region) + ", runs past the end of the image, which holds " +
                     HexText(Region.Bytes.size()) + " bytes of it"};
  }
  if (Content.size() != Size) {
    return EditError{"the new content holds " + HexText(Content.size()) + " bytes; " +
                     RegionText(Region) + ", takes exactly that many"};
  }
  Bytes Output(Image.Data->begin(), Image.Data->end());
  std::copy(Content.begin(), Content.end(),
            Output.begin() + static_cast<std::ptrdiff_t>(Region.Offset));
  if (std::optional<std::string> Fault = WalkFault(Output, AllowUnopened)) {
    return EditError{"the image with the new content of " + RegionText(Region) +
                     ", does not walk clean: " + *Fault};
  }
  return Output;
}

} // namespace FwImage
