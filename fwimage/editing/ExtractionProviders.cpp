// SPDX-License-Identifier: MIT
#include "ExtractionProviders.h"

#include "Edit.h"
#include "ParseContext.h"
#include "Scan.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>

namespace FwImage {

namespace {

// The dependency expression the DXE dispatcher reads for Node's file, when it has one.
const std::vector<DependencyOpcode> *DxeDependency(const Element &Node) {
  // Depth first, so the first expression in section order wins. Children that are not sections are
  // skipped, which keeps the expressions of files in an inner volume from being taken for this
  // file's. The pointer leads into the tree and lives no longer than it.
  for (const Element &Child : Node.Children) {
    if (Child.Kind != ElementKind::Section) {
      continue;
    }
    if (Child.Type == EFI_SECTION_DXE_DEPEX && Child.Dependency) {
      return &*Child.Dependency;
    }
    if (const std::vector<DependencyOpcode> *Inner = DxeDependency(Child)) {
      return Inner;
    }
  }
  return nullptr;
}

// The CRC32 GUIDed section that encloses File, and the file that holds that section.
struct Enclosure {
  const Element *Section = nullptr;
  const Element *Holder = nullptr;
};
// Walks down from the root and stops at the first CRC32 section, so with nested ones it is the
// outermost that is reported. Holder is the last file passed on the way and stays null if that
// section lies in no file. The walk ends at File itself, whose own sections are
// HoldsCrc32Section's concern.
Enclosure Crc32Enclosure(const Element &Root, const Element &File) {
  Enclosure Found;
  for (const Element *Node : ChainTo(Root, File)) {
    if (Node == &File) {
      break;
    }
    if (Node->Kind == ElementKind::File) {
      Found.Holder = Node;
    }
    if (Node->Crc32) {
      Found.Section = Node;
      return Found;
    }
  }
  return {};
}

// The chain ends with File, so this holds for a file in Files as well as for one nested inside it.
// Elements are compared by address, so Files must point into the tree under Root.
bool Within(const Element &Root, const Element &File, const std::vector<const Element *> &Files) {
  const std::vector<const Element *> Chain = ChainTo(Root, File);
  return std::any_of(Chain.begin(), Chain.end(), [&](const Element *Node) {
    return std::find(Files.begin(), Files.end(), Node) != Files.end();
  });
}

void CollectGuardedFiles(const Element &Node, std::vector<const Element *> &Found) {
  if (Node.Kind == ElementKind::File && IsLive(Node) && IsGuarded(Node)) {
    Found.push_back(&Node);
  }
  for (const Element &Child : Node.Children) {
    CollectGuardedFiles(Child, Found);
  }
}

std::vector<const Element *> GuardedFiles(const Element &Root) {
  std::vector<const Element *> Found;
  CollectGuardedFiles(Root, Found);
  return Found;
}

std::string Joined(const std::vector<std::string> &Faults) {
  std::string Text;
  for (const std::string &Fault : Faults) {
    Text += (Text.empty() ? "" : "; ") + Fault;
  }
  return Text;
}

// Why the image's guarded files could not be opened; nothing when it holds none.
std::optional<std::string> GuardsUnopened(const Element &Root, const ExtractionSource &Source) {
  return GuardedFiles(Root).empty() ? std::nullopt : ExtractionFault(Root, Source);
}

} // namespace

bool RunsInDxe(std::uint8_t Type) {
  return Type == EFI_FV_FILETYPE_DRIVER || Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER ||
         Type == EFI_FV_FILETYPE_COMBINED_MM_DXE;
}

std::optional<std::string> ProviderFault(const Element &Root, const Element &File) {
  if (!RunsInDxe(File.Type)) {
    return "is a file of type " + FileTypeName(File.Type) +
           ": only a DXE driver (a DXE driver file, or a combined PEIM and DXE driver or MM and "
           "DXE driver) can provide the CRC32 section extraction protocol";
  }
  if (const Enclosure Around = Crc32Enclosure(Root, File); Around.Section != nullptr) {
    return "lies inside a CRC32 GUIDed section" +
           (Around.Holder != nullptr ? " of " + FileLabel(*Around.Holder) : std::string()) +
           ", which nothing opens before it runs: nothing could open it";
  }
  if (IsGuarded(File)) {
    return "is itself guarded: nothing could open it";
  }
  if (const std::vector<DependencyOpcode> *Dependency = DxeDependency(File);
      Dependency != nullptr && DependencyNeeds(*Dependency, Crc32Section)) {
    return "has a dependency expression that requires CRC32_SECTION_GUID: it would wait for the "
           "protocol it installs itself, and never start";
  }
  return std::nullopt;
}

// Goes by the order of ExtractionDriverFiles first and by place in the tree second, and stops at
// the first file that can serve. Leaving files are passed over without a fault, so no Serving and
// no Faults means that no driver file stays in the image.
ExtractionDrivers FindExtractionDrivers(const Element &Root,
                                        const std::vector<const Element *> &Leaving) {
  ExtractionDrivers Found;
  for (const Guid &Name : ExtractionDriverFiles()) {
    for (const Element *File : FindFiles(Root, Name)) {
      if (Within(Root, *File, Leaving)) {
        continue;
      }
      if (std::optional<std::string> Fault = ProviderFault(Root, *File)) {
        Found.Faults.push_back("the CRC32 section extraction driver's " + FileLabel(*File) + " " +
                               *Fault);
        continue;
      }
      Found.Serving = File;
      return Found;
    }
  }
  return Found;
}

std::optional<std::string> ExtractorFault(const Element &Root,
                                          const std::vector<FileChoice> &Extractors,
                                          const std::vector<const Element *> &Leaving) {
  for (const FileChoice &Extractor : Extractors) {
    std::vector<const Element *> Files = FindFiles(Root, Extractor);
    std::erase_if(Files, [&](const Element *File) { return Within(Root, *File, Leaving); });
    if (Files.empty()) {
      return "no file " + Extractor.Text() + " in the image" +
             (Leaving.empty() ? "" : " once the files leave") +
             ", which --extractor says provides the CRC32 section extraction protocol";
    }
    // A UI name is chosen as for --file: which of the files it names is meant is not known.
    if (!Extractor.Id && Files.size() > 1) {
      return std::to_string(Files.size()) + " files have the UI name " + Extractor.Text() + " (" +
             FilesAndPlaces(Root, Files) +
             "), which --extractor names: name the one that provides the CRC32 section "
             "extraction protocol by its GUID";
    }
    for (const Element *File : Files) {
      if (std::optional<std::string> Fault = ProviderFault(Root, *File)) {
        return "--extractor names " + FileLabel(*File) + ", which " + *Fault;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> ExtractionFault(const Element &Root, const ExtractionSource &Source,
                                           const std::vector<const Element *> &Leaving) {
  if (std::optional<std::string> Fault = ExtractorFault(Root, Source.Extractors, Leaving)) {
    return Fault;
  }
  if (Source.ExtractionProvided || !Source.Extractors.empty()) {
    return std::nullopt;
  }
  const ExtractionDrivers Drivers = FindExtractionDrivers(Root, Leaving);
  if (Drivers.Serving != nullptr) {
    return std::nullopt;
  }
  if (!Drivers.Faults.empty()) {
    return Joined(Drivers.Faults) + "; no other file of the image provides the CRC32 section "
                                    "extraction protocol, so nothing could open a guarded file";
  }
  return std::string("no file of the image provides the CRC32 section extraction protocol, so "
                     "nothing could open a guarded file and a guarded driver would never "
                     "start: insert the driver's file first (Crc32SectionExtract.ffs, "
                     "Crc32SectionExtractConfigEntry.ffs or Crc32SectionExtractStrict.ffs), "
                     "name a file that provides it with --extractor, or say with "
                     "--extraction-provided that the firmware brings its own (as AAVMF does)");
}

std::optional<std::string> ProvidesExtraction(const Element &File,
                                              const std::vector<FileChoice> &Extractors) {
  if (File.Id && IsExtractionDriver(*File.Id)) {
    return "is the CRC32 section extraction driver";
  }
  if (std::any_of(Extractors.begin(), Extractors.end(),
                  [&](const FileChoice &Extractor) { return Extractor.Matches(File); })) {
    return "provides the CRC32 section extraction protocol (--extractor)";
  }
  return std::nullopt;
}

std::optional<EditError> GuardedFileUnopened(const Element &Before, const Element &After,
                                             const ExtractionSource &Source,
                                             const std::vector<Guid> &Changed) {
  const std::optional<std::string> Fault = GuardsUnopened(After, Source);
  if (!Fault) {
    return std::nullopt;
  }
  const std::vector<const Element *> Guarded = GuardedFiles(After);
  const auto Edited = std::find_if(Guarded.begin(), Guarded.end(), [&](const Element *File) {
    return Contains(Changed, *File->Id);
  });
  if (Edited == Guarded.end() && GuardsUnopened(Before, Source)) {
    return std::nullopt;
  }
  const Element &Named = Edited != Guarded.end() ? **Edited : *Guarded[0];
  return EditError{FileLabel(Named) + " is guarded, and " + *Fault};
}

std::optional<EditError> GuardedFileUnopenedAhead(const Element &Root,
                                                  const std::vector<const Element *> &Changing,
                                                  const std::vector<const Element *> &Leaving,
                                                  const ExtractionSource &Source) {
  const auto Guarded = std::find_if(Changing.begin(), Changing.end(),
                                    [](const Element *File) { return IsGuarded(*File); });
  const bool ProviderChanges =
      std::any_of(Changing.begin(), Changing.end(), [&](const Element *File) {
        return ProvidesExtraction(*File, Source.Extractors).has_value();
      });
  if (Guarded == Changing.end() || ProviderChanges) {
    return std::nullopt;
  }
  if (std::optional<std::string> Fault = ExtractionFault(Root, Source, Leaving)) {
    return EditError{FileLabel(**Guarded) + " is guarded, and " + *Fault};
  }
  return std::nullopt;
}

std::vector<UnopenedGuardedFile> UnopenedGuardedFiles(const Element &Root) {
  const std::vector<const Element *> Guarded = GuardedFiles(Root);
  if (Guarded.empty()) {
    return {};
  }
  const ExtractionDrivers Drivers = FindExtractionDrivers(Root, {});
  if (Drivers.Serving != nullptr) {
    return {};
  }
  const std::string Why =
      "guarded, and no file of the image provides the CRC32 section extraction protocol that "
      "opens it" +
      (Drivers.Faults.empty() ? std::string() : " (" + Joined(Drivers.Faults) + ")") +
      ": unless the platform provides it elsewhere, nothing opens this file";
  std::vector<UnopenedGuardedFile> Found;
  for (const Element *File : Guarded) {
    Found.push_back({File, Why});
  }
  return Found;
}

const std::vector<Guid> &ExtractionDriverFiles() {
  // Built on the first call and kept for the rest of the run, so the reference stays valid. The
  // order is the order of preference in FindExtractionDrivers. The parse results are used
  // unchecked, so each text must be a well-formed GUID.
  static const std::vector<Guid> Files = {*Guid::Parse("2E7B3331-6FB5-4982-8E07-6E1EA48D63DD"),
                                          *Guid::Parse("313F1B1C-77CC-4081-90EF-A26F21ED0B82"),
                                          *Guid::Parse("EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD")};
  return Files;
}

bool IsExtractionDriver(const Guid &Name) {
  return Contains(ExtractionDriverFiles(), Name);
}

// Counts files, not names: two startable copies of one driver are already a conflict. Copies that
// ProviderFault refuses do not count.
std::optional<std::string> SeveralExtractionDrivers(const Element &Root) {
  std::vector<std::string> Startable;
  for (const Guid &Name : ExtractionDriverFiles()) {
    for (const Element *File : FindFiles(Root, Name)) {
      if (!ProviderFault(Root, *File)) {
        Startable.push_back(FileLabel(*File) + " at " + HexText(File->Offset) +
                            (File->Space ? " inside " + File->Space->Text() : ""));
      }
    }
  }
  if (Startable.size() < 2) {
    return std::nullopt;
  }
  std::string Listed;
  for (std::size_t Index = 0; Index < Startable.size(); Index++) {
    // Three entries read "A, B and C": nothing goes before the first, a comma before the second,
    // and "and" before the one whose index plus one equals the count.
    Listed += (Index == 0 ? "" : Index + 1 == Startable.size() ? " and " : ", ") + Startable[Index];
  }
  return "the image holds " + std::to_string(Startable.size()) +
         " of the CRC32 section extraction driver's files that the DXE dispatcher can start, " +
         Listed + ": which instance a DXE core then uses is not defined";
}

} // namespace FwImage
