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

// The first problem on Node or below it, outside files that are not live.
std::optional<UnreadablePart> FirstProblemBelow(const Element &Node) {
  if (Node.Kind == ElementKind::File && !IsLive(Node)) {
    return std::nullopt;
  }
  if (!Node.Problems.empty()) {
    return UnreadablePart{&Node, Node.Problems[0]};
  }
  for (const Element &Child : Node.Children) {
    if (std::optional<UnreadablePart> Found = FirstProblemBelow(Child)) {
      return Found;
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<UnreadablePart> UnreadableIn(const Element &Root, const Element &Node) {
  const std::vector<const Element *> Chain = ChainTo(Root, Node);
  // A holder's problems at its own offset are about the whole of it; the others are about a
  // part of it that is not Node (free space, a later file the walk could not take).
  for (std::size_t Index = 0; Index + 1 < Chain.size(); Index++) {
    for (const Problem &Found : Chain[Index]->Problems) {
      if (Found.Offset == Chain[Index]->Offset) {
        return UnreadablePart{Chain[Index], Found};
      }
    }
  }
  return FirstProblemBelow(Node);
}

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
