// SPDX-License-Identifier: MIT
#include "APrioriChecks.h"

#include "Layout.h"
#include "Locate.h"
#include "Scan.h"

#include <algorithm>

namespace FwImage {

namespace {

bool InVolume(const Element &File, const Element *Volume) {
  return Volume != nullptr && std::any_of(Volume->Children.begin(), Volume->Children.end(),
                                          [&](const Element &Child) { return &Child == &File; });
}

std::string APrioriLabel(const APrioriList &List) {
  return std::string("the ") + APrioriPhaseName(List.Phase) + " a-priori file of volume " +
         List.Volume->Id->Text();
}

std::optional<std::string> GuardedFileFault(const Element &Node,
                                            const std::vector<APrioriList> &Lists) {
  if (Node.Kind == ElementKind::File && IsGuarded(Node)) {
    if (std::optional<std::string> Fault = APrioriFault(Node, Lists)) {
      return FileLabel(Node) + ", which holds a CRC32 GUIDed section, " + *Fault;
    }
  }
  for (const Element &Child : Node.Children) {
    if (std::optional<std::string> Fault = GuardedFileFault(Child, Lists)) {
      return Fault;
    }
  }
  return std::nullopt;
}

} // namespace

// Why the dispatcher would start File before the extraction driver could open it, or why that
// cannot be told: an a-priori file of its volume lists it, or cannot be read.
std::optional<std::string> APrioriFault(const Element &File,
                                        const std::vector<APrioriList> &Lists) {
  if (File.Id == DxeAPrioriFile || File.Id == PeiAPrioriFile) {
    return "is an a-priori file, which the dispatcher reads before any driver has started: "
           "guarded, it could not be read";
  }
  for (const APrioriList &List : Lists) {
    if (!InVolume(File, List.Volume)) {
      continue;
    }
    if (!List.Unreadable.empty()) {
      return "is in " + VolumeLabel(*List.Volume) + ", whose " + APrioriPhaseName(List.Phase) +
             " a-priori file cannot be read (" + List.Unreadable +
             "), so whether the dispatcher starts this file first is not known";
    }
    if (Contains(List.Listed, *File.Id)) {
      return "is listed by " + APrioriLabel(List) +
             ": the dispatcher starts it before any other driver, whatever its dependencies, so "
             "before the CRC32 section extraction driver that would open it";
    }
  }
  return std::nullopt;
}

std::optional<EditError> GuardedFileStartedFirst(const Bytes &Edited) {
  return GuardedFileStartedFirst(ParseImage(Edited).Root);
}

std::optional<EditError> GuardedFileStartedFirst(const Element &Edited) {
  if (std::optional<std::string> Fault = GuardedFileFault(Edited, ReadAPrioriFiles(Edited))) {
    return EditError{*Fault};
  }
  return std::nullopt;
}

std::optional<EditError> GuardedFileStartedFirstIn(ByteSpan NewVolume) {
  return GuardedFileStartedFirst(Bytes(NewVolume.begin(), NewVolume.end()));
}

} // namespace FwImage
