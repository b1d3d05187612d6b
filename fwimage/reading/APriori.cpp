// SPDX-License-Identifier: MIT
#include "APriori.h"

#include "ByteView.h"
#include "SectionBody.h"

#include "Pi/PiFirmwareFile.h"

namespace FwImage {

namespace {

// Walks the element tree for a-priori files and reads each one's first raw section as a run of
// GUIDs of this size. ReadAPrioriFiles and APrioriFileProblem share the section search and the
// size test, so they agree on which lists are malformed. The lists point into the tree, which must
// outlive them and keep its elements in place.
constexpr std::uint64_t GuidSize = sizeof(EFI_GUID);

// The first raw section of the file, looked for through its encapsulations as a dispatcher's
// section read finds it; Blocked is set when an encapsulation on the way could not be opened.
const Element *FirstRawSection(const Element &Node, bool &Blocked) {
  // Depth first, in stored order. Only sections are followed, so a raw section inside a nested
  // volume's files is not taken for this file's list.
  for (const Element &Child : Node.Children) {
    if (Child.Kind != ElementKind::Section) {
      continue;
    }
    if (Child.Type == EFI_SECTION_RAW) {
      return &Child;
    }
    // The search goes on after a blocked encapsulation, and a later raw section may still be
    // found. Blocked therefore matters only when the result is null.
    if (!Child.NotOpened.empty()) {
      Blocked = true;
    }
    if (const Element *Found = FirstRawSection(Child, Blocked)) {
      return Found;
    }
  }
  return nullptr;
}

APrioriList ReadList(const Element &File, APrioriPhase Phase, const Element *Volume) {
  APrioriList List{Phase, &File, Volume, {}, {}};
  bool Blocked = false;
  const Element *Raw = FirstRawSection(File, Blocked);
  if (Raw == nullptr) {
    List.Unreadable = Blocked ? "its raw section lies in an encapsulation that cannot be opened"
                              : "it holds no raw section";
    return List;
  }
  const ByteView Names = ByteView(Raw->Bytes).From(SectionBodyOffset(*Raw));
  if (std::optional<std::string> Fault = ListSizeFault(Names.size())) {
    List.Unreadable = *Fault;
    return List;
  }
  // The size test above ensures 16 bytes at each step: 48 bytes give names at 0, 16 and 32. An
  // empty body gives an empty list that still counts as read.
  for (std::uint64_t At = 0; At < Names.size(); At += GuidSize) {
    List.Listed.push_back(Guid::FromBytes(Names.data() + At));
  }
  return List;
}

bool IsAPrioriFile(const Element &Node) {
  return Node.Kind == ElementKind::File && (Node.Id == DxeAPrioriFile || Node.Id == PeiAPrioriFile);
}

APrioriPhase PhaseOf(const Element &File) {
  // Any file that is not the DXE one comes out as PEI, so call this only after IsAPrioriFile.
  return File.Id == DxeAPrioriFile ? APrioriPhase::Dxe : APrioriPhase::Pei;
}

void Collect(const Element &Node, const Element *Volume, std::vector<APrioriList> &Lists) {
  if (Node.Kind == ElementKind::Volume) {
    // Volume is this call's own copy, so a nested volume applies to its subtree and not to its
    // siblings.
    Volume = &Node;
  }
  if (IsAPrioriFile(Node)) {
    Lists.push_back(ReadList(Node, PhaseOf(Node), Volume));
  }
  for (const Element &Child : Node.Children) {
    Collect(Child, Volume, Lists);
  }
}

} // namespace

std::vector<APrioriList> ReadAPrioriFiles(const Element &Root) {
  std::vector<APrioriList> Lists;
  Collect(Root, nullptr, Lists);
  return Lists;
}

std::optional<std::string> ListSizeFault(std::uint64_t ListSize) {
  if (ListSize % GuidSize == 0) {
    return std::nullopt;
  }
  return "its raw section holds " + std::to_string(ListSize) +
         " bytes, not a whole number of GUIDs";
}

std::optional<std::string> APrioriFileProblem(const Element &File) {
  if (!IsAPrioriFile(File)) {
    return std::nullopt;
  }
  bool Blocked = false;
  const Element *Raw = FirstRawSection(File, Blocked);
  if (Raw == nullptr) {
    // A missing raw section is not reported here; only ReadList records it, in Unreadable.
    return std::nullopt;
  }
  const std::optional<std::string> Fault =
      ListSizeFault(ByteView(Raw->Bytes).From(SectionBodyOffset(*Raw)).size());
  if (!Fault) {
    return std::nullopt;
  }
  return std::string("the ") + APrioriPhaseName(PhaseOf(File)) +
         " a-priori file's list of the files its dispatcher starts first cannot be read: " + *Fault;
}

// The first match in tree order wins. The pointer is into Lists and lasts only while that vector
// is unchanged.
const APrioriList *ListingFile(const std::vector<APrioriList> &Lists, const Guid &File) {
  for (const APrioriList &List : Lists) {
    for (const Guid &Listed : List.Listed) {
      if (Listed == File) {
        return &List;
      }
    }
  }
  return nullptr;
}

const char *APrioriPhaseName(APrioriPhase Phase) {
  return Phase == APrioriPhase::Dxe ? "DXE" : "PEI";
}

} // namespace FwImage
