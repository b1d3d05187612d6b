// SPDX-License-Identifier: MIT
// The a-priori files of a firmware image: a freeform file whose raw section lists, GUID after
// GUID, the files of its volume that a dispatcher starts first, in that order, before it looks
// at any dependency expression. The DXE dispatcher reads one, the PEI dispatcher the other.
#pragma once

#include "FirmwareImage.h"

#include <optional>
#include <string>
#include <vector>

namespace FwImage {

enum class APrioriPhase { Pei, Dxe };

struct APrioriList {
  APrioriPhase Phase = APrioriPhase::Dxe;
  const Element *File = nullptr;   // the a-priori file
  const Element *Volume = nullptr; // the volume it stands in (null for a bare file)
  std::vector<Guid> Listed;        // the files it names, in order
  std::string Unreadable;          // why the list could not be read; empty when it was
};

// Every a-priori file in the tree, DXE and PEI, with what each lists.
std::vector<APrioriList> ReadAPrioriFiles(const Element &Root);

// Why a list of ListSize bytes is no list of file names: they are not a whole number of GUIDs.
std::optional<std::string> ListSizeFault(std::uint64_t ListSize);

// Why File, an a-priori file, is malformed: its raw section is no whole number of GUIDs, so a
// dispatcher would take a name cut short for a file to start. Nothing for any other file, and
// for a list that is whole.
std::optional<std::string> APrioriFileProblem(const Element &File);

// The a-priori list that names File, or null when none does.
const APrioriList *ListingFile(const std::vector<APrioriList> &Lists, const Guid &File);

const char *APrioriPhaseName(APrioriPhase Phase); // "DXE", "PEI"

} // namespace FwImage
