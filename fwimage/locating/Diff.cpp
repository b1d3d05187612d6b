// SPDX-License-Identifier: MIT
#include "Diff.h"

#include "Pi/PiFirmwareVolume.h"

#include <algorithm>
#include <map>

namespace FwImage {

namespace {

// Pad files are layout, as padding and free space are: the volume's writer adds and drops them
// to meet alignments, and what they change shows as the change of their volume.
bool IsLayout(const Element &Node) {
  return Node.Kind == ElementKind::Padding || Node.Kind == ElementKind::FreeSpace ||
         (Node.Kind == ElementKind::File && Node.Type == EFI_FV_FILETYPE_FFS_PAD);
}

// Regions, volumes, files, capsules and their payloads hold elements matched among themselves;
// the sections of a file are matched across all its encapsulations.
bool HoldsScope(const Element &Node) {
  return Node.Kind == ElementKind::Region || Node.Kind == ElementKind::Volume ||
         Node.Kind == ElementKind::File || Node.Kind == ElementKind::Capsule ||
         Node.Kind == ElementKind::Payload;
}

// A payload's update image is what the payload holds, not an element of its own.
bool IsWrapper(const Element &Node) {
  return Node.Kind == ElementKind::Image;
}

// The elements that Node's scope matches: its regions, volumes and files, which hold scopes of
// their own, and every section through the sections that hold it. Prefix holds the offsets of
// the decoded sections entered so far, as LocationOf writes them.
void CollectMembers(const Element &Node, Location &Prefix, std::vector<DiffSide> &Out) {
  if (Node.Decoded) {
    Prefix.push_back(Node.Offset);
  }
  for (const Element &Child : Node.Children) {
    if (IsLayout(Child)) {
      continue;
    }
    if (IsWrapper(Child)) {
      CollectMembers(Child, Prefix, Out);
      continue;
    }
    Location At = Prefix;
    At.push_back(Child.Offset);
    Out.push_back({&Child, std::move(At)});
    if (!HoldsScope(Child)) {
      CollectMembers(Child, Prefix, Out);
    }
  }
  if (Node.Decoded) {
    Prefix.pop_back();
  }
}

std::vector<DiffSide> MembersOf(const DiffSide &Owner) {
  Location Prefix(Owner.At.begin(), Owner.At.empty() ? Owner.At.end() : Owner.At.end() - 1);
  std::vector<DiffSide> Members;
  CollectMembers(*Owner.Node, Prefix, Members);
  return Members;
}

// What an element is matched by within its scope.
std::string KeyOf(const Element &Node) {
  const auto Text = [](const std::optional<Guid> &Id) { return Id ? Id->Text() : "-"; };
  switch (Node.Kind) {
  case ElementKind::Region:
    return "region " + std::to_string(Node.Region ? Node.Region->Number : 0);
  case ElementKind::Volume:
    return "volume " + Text(Node.Id) + " " + Text(Node.FileSystem);
  case ElementKind::File:
    return "file " + Text(Node.Id);
  case ElementKind::Capsule:
  case ElementKind::VendorCode:
    return std::string(KindName(Node.Kind)) + " " + Text(Node.Id);
  case ElementKind::EmbeddedDriver:
  case ElementKind::Payload:
    return std::string(KindName(Node.Kind)) + " " +
           std::to_string(Node.Item ? Node.Item->Number : 0);
  default:
    return "section " + std::to_string(Node.Type) + " " + Text(Node.Id);
  }
}

void Count(const Element &Node, UnchangedCounts &Counts) {
  switch (Node.Kind) {
  case ElementKind::Region:
    Counts.Regions++;
    break;
  case ElementKind::Volume:
    Counts.Volumes++;
    break;
  case ElementKind::File:
    Counts.Files++;
    break;
  case ElementKind::Section:
    Counts.Sections++;
    break;
  default:
    break;
  }
}

// Node's elements at any depth, Node left out.
void CountInside(const Element &Node, UnchangedCounts &Counts) {
  for (const Element &Child : Node.Children) {
    if (!IsLayout(Child)) {
      Count(Child, Counts);
      CountInside(Child, Counts);
    }
  }
}

bool SameBytes(const Element &A, const Element &B) {
  return std::equal(A.Bytes.begin(), A.Bytes.end(), B.Bytes.begin(), B.Bytes.end());
}

class Differ {
public:
  explicit Differ(ImageDifferences &Out) : Out(Out) {}

  // The members of two matched elements' scopes, paired by key in the order they lie.
  void Scope(const DiffSide &Before, const DiffSide &After, unsigned Depth) {
    const std::vector<DiffSide> Old = MembersOf(Before);
    const std::vector<DiffSide> New = MembersOf(After);
    std::map<std::string, std::vector<std::size_t>> Unpaired;
    for (std::size_t Index = 0; Index < Old.size(); Index++) {
      Unpaired[KeyOf(*Old[Index].Node)].push_back(Index);
    }
    std::vector<std::optional<std::size_t>> PartnerOf(New.size());
    std::vector<bool> Paired(Old.size(), false);
    std::map<std::string, std::size_t> Taken;
    for (std::size_t Index = 0; Index < New.size(); Index++) {
      const std::string Key = KeyOf(*New[Index].Node);
      const auto Found = Unpaired.find(Key);
      std::size_t &Next = Taken[Key];
      if (Found != Unpaired.end() && Next < Found->second.size()) {
        PartnerOf[Index] = Found->second[Next++];
        Paired[*PartnerOf[Index]] = true;
      }
    }
    for (std::size_t Index = 0; Index < Old.size(); Index++) {
      if (!Paired[Index]) {
        Alone(Change::Removed, Old[Index], Depth);
      }
    }
    for (std::size_t Index = 0; Index < New.size(); Index++) {
      if (PartnerOf[Index]) {
        Pair(Old[*PartnerOf[Index]], New[Index], Depth);
      } else {
        Alone(Change::Added, New[Index], Depth);
      }
    }
  }

private:
  ImageDifferences &Out;

  void Alone(Change What, const DiffSide &Side, unsigned Depth) {
    // A section's own sections are matched in its file's scope, each on its own.
    UnchangedCounts Inside;
    if (HoldsScope(*Side.Node)) {
      CountInside(*Side.Node, Inside);
    }
    Difference Entry{What, std::nullopt, std::nullopt, Depth, Inside.Total()};
    (What == Change::Added ? Entry.After : Entry.Before) = Side;
    Out.Differences.push_back(std::move(Entry));
  }

  void Pair(const DiffSide &Before, const DiffSide &After, unsigned Depth) {
    if (SameBytes(*Before.Node, *After.Node)) {
      // Whatever lies inside moved with it, unchanged.
      if (Before.At == After.At) {
        Count(*After.Node, Out.Unchanged);
      } else {
        Out.Differences.push_back({Change::Moved, Before, After, Depth, 0});
      }
      CountInside(*After.Node, Out.Unchanged);
      return;
    }
    Out.Differences.push_back({Change::Changed, Before, After, Depth, 0});
    if (HoldsScope(*After.Node)) {
      Scope(Before, After, Depth + 1);
    }
  }
};

} // namespace

const char *ChangeName(Change What) {
  switch (What) {
  case Change::Added:
    return "added";
  case Change::Removed:
    return "removed";
  case Change::Moved:
    return "moved";
  case Change::Changed:
    break;
  }
  return "changed";
}

ImageDifferences DiffImages(const FirmwareImage &Before, const FirmwareImage &After) {
  ImageDifferences Out;
  Out.Identical = Before.Data && After.Data && *Before.Data == *After.Data;
  Differ(Out).Scope({&Before.Root, {0}}, {&After.Root, {0}}, 0);
  return Out;
}

} // namespace FwImage
