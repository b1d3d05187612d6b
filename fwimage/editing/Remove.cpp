// SPDX-License-Identifier: MIT
#include "Remove.h"

#include "APriori.h"
#include "ExtractionProviders.h"
#include "Layout.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>

namespace FwImage {

namespace {

const Element *VolumeHolding(const Element &Root, const Element &File) {
  const std::vector<const Element *> Chain = ChainTo(Root, File);
  return Chain.size() >= 2 && Chain[Chain.size() - 2]->Kind == ElementKind::Volume
             ? Chain[Chain.size() - 2]
             : nullptr;
}

bool Inside(const Element &Node, const std::vector<const Element *> &Files) {
  return std::find(Files.begin(), Files.end(), &Node) != Files.end();
}

// The CRC32 sections of the tree outside the files that leave it.
std::size_t GuardsLeft(const Element &Node, const std::vector<const Element *> &Leaving) {
  if (Inside(Node, Leaving)) {
    return 0;
  }
  std::size_t Count = Node.Crc32 ? 1 : 0;
  for (const Element &Child : Node.Children) {
    Count += GuardsLeft(Child, Leaving);
  }
  return Count;
}

// The phases' foundations: without one of them the firmware does not boot.
std::optional<std::string> CoreName(std::uint8_t Type) {
  switch (Type) {
  case EFI_FV_FILETYPE_SECURITY_CORE:
    return "the SEC core";
  case EFI_FV_FILETYPE_PEI_CORE:
    return "the PEI core";
  case EFI_FV_FILETYPE_DXE_CORE:
    return "the DXE core";
  default:
    return std::nullopt;
  }
}

// Why taking Node out would take a core with it: it is one, it holds one (in a volume image of
// its sections), or what it holds cannot be read, so that whether it holds one cannot be told.
std::optional<std::string> CoreFault(const Element &Node, const Element &Leaving) {
  if (Node.Kind == ElementKind::File) {
    if (const std::optional<std::string> Core = CoreName(Node.Type)) {
      const std::string Holds = &Node == &Leaving
                                    ? FileLabel(Node) + " is "
                                    : FileLabel(Leaving) + " holds " + FileLabel(Node) + ", ";
      return Holds + *Core + ", without which the firmware does not boot";
    }
  }
  if (!Node.NotOpened.empty()) {
    return FileLabel(Leaving) + " holds what cannot be read (" + Node.NotOpened +
           "): whether it holds a core of the firmware cannot be told";
  }
  for (const Element &Child : Node.Children) {
    if (std::optional<std::string> Fault = CoreFault(Child, Leaving)) {
      return Fault;
    }
  }
  return std::nullopt;
}

// Why File may not leave Volume, or nothing.
std::optional<std::string> RefusalFor(const Element &File, const Element *Volume) {
  if (Volume == nullptr) {
    return FileLabel(File) + " is not in a volume";
  }
  if (!Volume->NotOpened.empty() || !Volume->Problems.empty()) {
    return VolumeLabel(*Volume) + " cannot be laid out again: " +
           (Volume->NotOpened.empty() ? Volume->Problems[0].What : Volume->NotOpened);
  }
  if (IsTopFile(File, *Volume)) {
    return FileLabel(File) + " is the volume top file of " + VolumeLabel(*Volume) +
           ", which the reset vector needs at the volume's end";
  }
  return CoreFault(File, File);
}

// The first of the driver's files that leaves with Leaving (one of them, or inside one), and the
// file of Leaving that takes it.
struct DriverLeaving {
  const Element *Driver = nullptr;
  const Element *Taker = nullptr;
};
DriverLeaving FindDriverLeaving(const std::vector<const Element *> &Leaving) {
  for (const Element *File : Leaving) {
    for (const Guid &Name : ExtractionDriverFiles()) {
      if (const std::vector<const Element *> Found = FindFiles(*File, Name); !Found.empty()) {
        return {Found[0], File};
      }
    }
  }
  return {};
}

// Why the extraction driver's file may not leave with Leaving: guarded sections would remain,
// and no other driver's file that the DXE dispatcher can start stays to open them, nor does
// Source say where else the protocol comes from (a file it names must stay, and serve).
std::optional<std::string> ExtractionLeaves(const Element &Root,
                                            const std::vector<const Element *> &Leaving,
                                            const ExtractionSource &Source) {
  if (std::optional<std::string> Fault = ExtractorFault(Root, Source.Extractors, Leaving)) {
    return Fault;
  }
  const DriverLeaving Leaves = FindDriverLeaving(Leaving);
  if (Leaves.Driver == nullptr || Source.ExtractionProvided || !Source.Extractors.empty()) {
    return std::nullopt;
  }
  const std::size_t Left = GuardsLeft(Root, Leaving);
  const ExtractionDrivers Staying = FindExtractionDrivers(Root, Leaving);
  if (Left == 0 || Staying.Serving != nullptr) {
    return std::nullopt;
  }
  std::string Why;
  for (const std::string &Fault : Staying.Faults) {
    Why += "; " + Fault;
  }
  const std::string Which =
      Leaves.Driver == Leaves.Taker
          ? FileLabel(*Leaves.Driver) + " is the CRC32 section extraction driver"
          : FileLabel(*Leaves.Taker) + " holds the CRC32 section extraction driver's " +
                FileLabel(*Leaves.Driver);
  return Which + ", and " + std::to_string(Left) +
         (Left == 1 ? " CRC32 GUIDed section would remain that nothing could open: unguard or "
                      "remove that file first"
                    : " CRC32 GUIDed sections would remain that nothing could open: unguard or "
                      "remove those files first") +
         Why;
}

} // namespace

FileEdit RemoveFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Names,
                     bool FromAPriori, const ExtractionSource &Source, bool AllOfName) {
  FileEdit Outcome{Bytes(), {}, {}, {}};
  const auto Files = FilesToEdit(Image, Names, AllOfName);
  if (const EditError *Error = std::get_if<EditError>(&Files)) {
    Outcome.Image = *Error;
    return Outcome;
  }
  for (const Element *File : std::get<std::vector<const Element *>>(Files)) {
    if (const std::optional<std::string> Refusal =
            RefusalFor(*File, VolumeHolding(Image.Root, *File))) {
      Outcome.Image = EditError{*Refusal};
      return Outcome;
    }
    Outcome.Changed.push_back(File);
  }
  if (std::optional<std::string> Refusal = ExtractionLeaves(Image.Root, Outcome.Changed, Source)) {
    Outcome.Image = EditError{*Refusal};
    return Outcome;
  }

  Replacements Changes;
  for (const Element *File : Outcome.Changed) {
    Changes[File] = Bytes();
  }
  // An a-priori file that names a file that leaves: refused, or the name leaves its list too.
  for (const APrioriList &List : ReadAPrioriFiles(Image.Root)) {
    if (Inside(*List.File, Outcome.Changed)) {
      continue;
    }
    std::vector<Guid> Kept;
    std::vector<std::string> Dropped;
    for (const Guid &Listed : List.Listed) {
      const bool Leaves =
          std::any_of(Outcome.Changed.begin(), Outcome.Changed.end(), [&](const Element *File) {
            return *File->Id == Listed && VolumeHolding(Image.Root, *File) == List.Volume;
          });
      if (Leaves) {
        Dropped.push_back(Listed.Text());
      } else {
        Kept.push_back(Listed);
      }
    }
    const std::string ListName = std::string("the ") + APrioriPhaseName(List.Phase) +
                                 " a-priori file" +
                                 (List.Volume != nullptr ? " of " + VolumeLabel(*List.Volume) : "");
    if (!List.Unreadable.empty() &&
        std::any_of(Outcome.Changed.begin(), Outcome.Changed.end(), [&](const Element *File) {
          return VolumeHolding(Image.Root, *File) == List.Volume;
        })) {
      Outcome.Image = EditError{ListName + " cannot be read (" + List.Unreadable +
                                "): whether it names a file that leaves cannot be told"};
      return Outcome;
    }
    if (Dropped.empty()) {
      continue;
    }
    if (!FromAPriori) {
      Outcome.Image = EditError{"file " + Dropped[0] + " is named by " + ListName +
                                ", which its dispatcher starts first: --from-a-priori takes " +
                                "it out of that list as well"};
      return Outcome;
    }
    Bytes Names;
    for (const Guid &Listed : Kept) {
      Names.insert(Names.end(), Listed.Bytes.begin(), Listed.Bytes.end());
    }
    const Element *Raw = FindSections(*List.File, EFI_SECTION_RAW).at(0);
    Changes[Raw] = MakeSection(EFI_SECTION_RAW, {}, Names);
    for (const std::string &Listed : Dropped) {
      Outcome.Notes.push_back("file " + Listed + " left " + ListName + " as well");
    }
  }
  Outcome.Image = RebuildWith(Image, Changes, {}, {}, &Outcome.Encoded);
  return Outcome;
}

} // namespace FwImage
