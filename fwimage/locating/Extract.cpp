// SPDX-License-Identifier: MIT
#include "Extract.h"

#include "ByteView.h"
#include "Locate.h"

#include "Crc32GuidedSection.h"
#include "Pi/PiFirmwareFile.h"

#include <cstring>

namespace FwImage {

namespace {

// What the driver returns for one CRC32 GUIDed section: the payload, or nothing when it refuses.
std::optional<Bytes> RunDriver(const Element &Section, Crc32Passage &Passage) {
  VOID *Output = nullptr;
  UINTN OutputSize = 0;
  UINT32 AuthenticationStatus = 0;
  // Only the common header form reaches the driver (see Crc32Facts::ExtendedHeader): its Size
  // is then the section's length, and the driver reads nothing past it.
  if (Section.Crc32->ExtendedHeader) {
    Passage.Status = EFI_INVALID_PARAMETER;
    return std::nullopt;
  }
  const EFI_STATUS Status = ExtractCrc32Section(nullptr, Section.Bytes.data(), &Output, &OutputSize,
                                                &AuthenticationStatus);
  Passage.Status = Status;
  Passage.AuthenticationStatus = AuthenticationStatus;
  if (EFI_ERROR(Status)) {
    return std::nullopt;
  }
  Bytes Payload(static_cast<const std::uint8_t *>(Output),
                static_cast<const std::uint8_t *>(Output) + OutputSize);
  SavedBootServices->FreePool(Output);
  return Payload;
}

} // namespace

ExtractedBody ExtractSectionBody(const Element &Root, const Element &Section) {
  ExtractedBody Out;
  const std::uint64_t BodyAt = SectionBodyOffset(Section);
  const ByteSpan ModelBody = Section.Bytes.subspan(BodyAt);
  std::optional<Bytes> Innermost;
  const Element *InnermostSection = nullptr;
  for (const Element *Holder : ChainTo(Root, Section)) {
    if (!Holder->Crc32) {
      continue;
    }
    Crc32Passage Passage{Holder, 0, 0};
    Innermost = RunDriver(*Holder, Passage);
    Out.Through.push_back(Passage);
    if (!Innermost) {
      return Out;
    }
    InnermostSection = Holder;
  }
  if (InnermostSection == &Section) {
    Out.Body = std::move(Innermost);
    return Out;
  }
  // Inside the same bytes as the CRC32 section, the body is where it lies in the payload.
  if (InnermostSection != nullptr && InnermostSection->Space == Section.Space) {
    const std::uint64_t PayloadAt = InnermostSection->Offset + InnermostSection->Crc32->DataOffset;
    const std::uint64_t At = Section.Offset + BodyAt - PayloadAt;
    if (Section.Offset + BodyAt >= PayloadAt && At + ModelBody.size() <= Innermost->size()) {
      Out.Body = Bytes(Innermost->begin() + static_cast<std::ptrdiff_t>(At),
                       Innermost->begin() + static_cast<std::ptrdiff_t>(At + ModelBody.size()));
      return Out;
    }
  }
  Out.Body = Bytes(ModelBody.begin(), ModelBody.end());
  return Out;
}

} // namespace FwImage
