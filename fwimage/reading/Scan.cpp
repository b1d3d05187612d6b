// SPDX-License-Identifier: MIT
#include "Scan.h"

#include "ParseContext.h"

#include "Pi/PiFirmwareFile.h"

#include <algorithm>
#include <string>

namespace FwImage {

namespace {

// Walks a parsed element tree depth first and turns what the parsers left on each element into a
// flat report, every finding carrying the chain of named elements around it. ScanTree prepares the
// report and starts a Walker, whose chain and selection depth are raised before an element's
// children are visited and restored after them. The questions about guarded and selected files are
// answered by recursive searches over the same tree. AcceptUnopened alone changes the tree, so it
// has to run before ScanTree for the report to show its effect.
void CollectGuards(const Element &Node, std::vector<const Element *> &Found) {
  for (const Element &Child : Node.Children) {
    // Anything but a section is passed over with all it holds, which keeps out the files of a
    // nested volume.
    if (Child.Kind != ElementKind::Section) {
      continue;
    }
    // Pushing before the descent gives the outermost-first order that GuardsOf promises.
    if (Child.Crc32) {
      Found.push_back(&Child);
    }
    CollectGuards(Child, Found);
  }
}

// The dependency expression of a file's own sections that requires CRC32_SECTION_GUID.
bool DependsOnCrc32(const Element &Node) {
  // Sections inside encapsulations are searched too, but not below a volume image section, whose
  // expressions belong to the files of that volume.
  return std::any_of(Node.Children.begin(), Node.Children.end(), [](const Element &Child) {
    return Child.Kind == ElementKind::Section &&
           ((Child.Dependency && DependencyNeeds(*Child.Dependency, Crc32Section)) ||
            (Child.Type != EFI_SECTION_FIRMWARE_VOLUME_IMAGE && DependsOnCrc32(Child)));
  });
}

// A file that waits for the CRC32 extraction yet holds no CRC32 section: its guard may have
// been lost (a changed GUID makes it a section nothing opens). A note, not a problem: a driver
// may use the protocol itself.
bool RequiresCrc32Unguarded(const Element &Node) {
  return Node.Kind == ElementKind::File && FileIsLive(Node.State) && DependsOnCrc32(Node) &&
         !IsGuarded(Node);
}

// What a scan says of a standard-compression stream that both variants decode to sections: it
// walked the one reading, and a firmware may take the other, whose sections it did not walk.
std::string AmbiguousStreamNote(const Element &Node) {
  const StandardCompressionVariant Other = Node.Variant == StandardCompressionVariant::Efi11
                                               ? StandardCompressionVariant::LargeWindow
                                               : StandardCompressionVariant::Efi11;
  return std::string("a standard-compression stream read in the ") + VariantName(Node.Variant) +
         " variant, which the " + VariantName(Other) +
         " variant decodes to other sections: a firmware may read it either way, and what that "
         "reading holds is not walked";
}

// Visit and PlaceOfChain both ask this, so they build the same chain for the same element. A
// finding on an unnamed kind, such as padding, carries only the named elements around it.
bool IsNamed(const Element &Node) {
  return Node.Kind == ElementKind::Region || Node.Kind == ElementKind::Volume ||
         Node.Kind == ElementKind::File || Node.Kind == ElementKind::Section ||
         Node.Kind == ElementKind::Capsule || Node.Kind == ElementKind::EmbeddedDriver ||
         Node.Kind == ElementKind::Payload;
}

PlaceLink LinkOf(const Element &Node) {
  return {Node.Kind, Node.Type,   Node.Id,    Node.FileSystem,
          Node.Name, Node.Offset, Node.Space, PlaceLabel(Node)};
}

// Holds references to the report and the filter, so both must outlive it.
struct Walker {
  ScanReport &Report;
  const FileFilter &Filter;
  std::vector<PlaceLink> Chain;
  unsigned SelectedDepth = 0; // selected files around the element being visited

  // With a filter for file A inside an LZMA section, a fault on that section is reported because
  // it holds A, and one inside A because SelectedDepth is above 0; one on a neighbouring file B is
  // not.
  bool Reported(const Element &Node) const {
    return !Filter.Active() || SelectedDepth > 0 || HoldsSelectedFile(Node, Filter);
  }

  // Copies the chain as it stands, so it gives the right place only between Visit's push and pop
  // for Node.
  Place PlaceOf(const Element &Node, std::uint64_t Offset) const {
    return {Chain, Offset, Node.Space};
  }

  void Visit(const Element &Node) {
    const bool Named = IsNamed(Node);
    if (Named) {
      Chain.push_back(LinkOf(Node));
    }
    // Each comparison adds 0 or 1, before any look at the filter, so the totals cover the whole
    // tree.
    Report.Volumes += Node.Kind == ElementKind::Volume;
    Report.Files += Node.Kind == ElementKind::File;
    Report.Sections += Node.Kind == ElementKind::Section;
    const bool Selected = Filter.Active() && Filter.Selects(Node);
    // Raised before the findings are looked at, so a selected file's own findings count as inside
    // it. It is a count, not a flag, because selected files can nest: leaving the inner one takes
    // it from 2 to 1, and the outer one still counts.
    SelectedDepth += Selected;
    if (Selected) {
      // Selected implies an active filter, for which ScanTree has set this count to 0, so the
      // optional holds a value here.
      ++*Report.SelectedFiles;
    }
    const bool HasFindings =
        Node.Crc32 || !Node.Problems.empty() || !Node.Accepted.empty() || !Node.NotOpened.empty();
    // The cheap test comes first: Reported may search the element's whole subtree for a selected
    // file.
    if (HasFindings && Reported(Node)) {
      // Listed whatever the verdict, matches included; Clean sorts them out later.
      if (Node.Crc32) {
        Report.Crc32Sections.push_back({PlaceOf(Node, Node.Offset), *Node.Crc32});
      }
      for (const Problem &Fault : Node.Problems) {
        Report.Problems.push_back({PlaceOf(Node, Fault.Offset), Fault.What});
      }
      for (const Problem &Fault : Node.Accepted) {
        Report.Accepted.push_back({PlaceOf(Node, Fault.Offset), Fault.What});
      }
      if (!Node.NotOpened.empty()) {
        Report.NotOpened.push_back({PlaceOf(Node, Node.Offset), Node.NotOpened});
      }
    }
    if (Node.Item && Node.Item->Authentication && Node.Item->Authentication->Read &&
        Reported(Node)) {
      const AuthenticationFacts &Facts = *Node.Item->Authentication;
      Report.Signatures.push_back({PlaceOf(Node, Node.Offset), Facts.MonotonicCount,
                                   Facts.Certificate.size(), Facts.Signature, Facts.SignatureWhy});
    }
    if (Node.AmbiguousVariant && Reported(Node)) {
      Report.Notes.push_back({PlaceOf(Node, Node.Offset), AmbiguousStreamNote(Node)});
    }
    if (RequiresCrc32Unguarded(Node) && Reported(Node)) {
      Report.Notes.push_back({PlaceOf(Node, Node.Offset),
                              "requires the CRC32 extraction but holds no CRC32 GUIDed section"});
    }
    for (const Element &Child : Node.Children) {
      Visit(Child);
    }
    SelectedDepth -= Selected;
    if (Named) {
      Chain.pop_back();
    }
  }
};

} // namespace

// An unnamed last element adds no link but still gives its offset and space. An empty chain gives
// a place with no links, at offset 0.
Place PlaceOfChain(const std::vector<const Element *> &Chain) {
  Place At;
  for (const Element *Node : Chain) {
    if (IsNamed(*Node)) {
      At.Chain.push_back(LinkOf(*Node));
    }
  }
  if (!Chain.empty()) {
    At.Offset = Chain.back()->Offset;
    At.Space = Chain.back()->Space;
  }
  return At;
}

std::vector<std::string> Place::Labels() const {
  std::vector<std::string> Labels;
  for (const PlaceLink &Link : Chain) {
    Labels.push_back(Link.Label);
  }
  return Labels;
}

std::string Place::Where() const {
  return "at " + HexText(Offset) + (Space ? " inside " + Space->Text() : "");
}

// Type and names must both agree, and one matching name is enough. A filter with neither selects
// every file, which is why Visit asks Active first.
bool FileFilter::Selects(const Element &Node) const {
  if (Node.Kind != ElementKind::File || (Type && Node.Type != *Type)) {
    return false;
  }
  return Names.empty() || std::any_of(Names.begin(), Names.end(),
                                      [&](const FileChoice &Name) { return Name.Matches(Node); });
}

bool HoldsSelectedFile(const Element &Node, const FileFilter &Filter) {
  if (Filter.Selects(Node)) {
    return true;
  }
  return std::any_of(Node.Children.begin(), Node.Children.end(),
                     [&](const Element &Child) { return HoldsSelectedFile(Child, Filter); });
}

// Reaches the same sections as CollectGuards, so it is true exactly when GuardsOf finds something;
// a change to one needs the same change to the other.
bool IsGuarded(const Element &File) {
  return std::any_of(File.Children.begin(), File.Children.end(), [](const Element &Child) {
    return Child.Kind == ElementKind::Section && (Child.Crc32 || IsGuarded(Child));
  });
}

std::vector<const Element *> GuardsOf(const Element &File) {
  std::vector<const Element *> Found;
  CollectGuards(File, Found);
  return Found;
}

void AcceptUnopened(Element &Root) {
  const auto Unopened = [](const Problem &Fault) { return Fault.Unopened; };
  // The copy must come before the erase, and both use one predicate, so no problem is lost or left
  // in both lists. A second run moves nothing more.
  std::copy_if(Root.Problems.begin(), Root.Problems.end(), std::back_inserter(Root.Accepted),
               Unopened);
  std::erase_if(Root.Problems, Unopened);
  for (Element &Child : Root.Children) {
    AcceptUnopened(Child);
  }
}

bool ScanReport::Clean() const {
  // An unset count does not equal 0, so a scan without a filter passes this test.
  if (SelectedFiles == 0U) {
    return false;
  }
  for (const Crc32Finding &Section : Crc32Sections) {
    // A malformed section fails here as much as a mismatch does.
    if (Section.Facts.Verdict != Crc32Verdict::Match) {
      return false;
    }
  }
  for (const SignatureFinding &Signature : Signatures) {
    // A signature that was not checked does not fail the result.
    if (Signature.Verdict == SignatureVerdict::Invalid) {
      return false;
    }
  }
  // Accepted, NotOpened and Notes are left out, so a tree whose only problems AcceptUnopened has
  // moved can be clean.
  return Problems.empty();
}

std::string PlaceLabel(const Element &Node) {
  switch (Node.Kind) {
  case ElementKind::Region:
    return "region " + std::to_string(Node.Type) + " (" + RegionName(Node.Type) + ")";
  case ElementKind::Volume:
    return "volume " + (Node.Id ? Node.Id->Text() : std::string("?"));
  case ElementKind::File:
    return "file " + Node.Id->Text() + (Node.Name.empty() ? "" : " (" + Node.Name + ")");
  case ElementKind::Section:
    // A GUID-defined section too short for its header has no Id and takes the plain type name
    // below.
    if (Node.Type == EFI_SECTION_GUID_DEFINED && Node.Id) {
      const std::optional<std::string> Known = KnownGuidName(*Node.Id);
      return (Known ? *Known : Node.Id->Text()) + " section";
    }
    return SectionTypeName(Node.Type) + " section";
  case ElementKind::Capsule:
    return Node.Id == FmpCapsule ? "FMP capsule" : "capsule " + Node.Id->Text();
  case ElementKind::EmbeddedDriver:
    return "embedded driver " + std::to_string(Node.Item->Number);
  case ElementKind::Payload:
    return "payload " + std::to_string(Node.Item->Number);
  default:
    return KindName(Node.Kind);
  }
}

ScanReport ScanTree(const Element &Root, const FileFilter &Filter) {
  ScanReport Report;
  if (Filter.Active()) {
    Report.SelectedFiles = 0;
  }
  Walker{Report, Filter, {}}.Visit(Root);
  return Report;
}

} // namespace FwImage
