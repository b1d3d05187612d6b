// SPDX-License-Identifier: MIT
// What an edit command did, as the JSON document that --json writes: the files added, replaced,
// removed, guarded or unguarded (or left alone), each changed volume's free space before and
// after, and each section encoded anew (LZMA, standard compression, Brotli), with its sizes.
#pragma once

#include "ToolSupport.h"

#include "Edit.h"
#include "FirmwareImage.h"

#include <functional>

namespace SectionTool {

struct EditFacts {
  std::string Command;
  std::string Action; // what happened to a file named that changed: "guarded", "removed", ...
  std::vector<FwImage::FileChoice> Files;
  std::vector<const FwImage::Element *> Volumes; // volumes changed besides those of the files
  std::vector<std::string> Notes;
  std::vector<FwImage::EncodedAnew> Encoded; // the sections the edit encoded anew
};

// Parses the edited image again to find what it holds; only --json pays for that.
void PrintEditJson(const std::string &Input, const std::string &Output,
                   const FwImage::FirmwareImage &Before, const Bytes &After, const EditFacts &Facts,
                   std::ostream &Out);

// The end of an edit of named files: its refusal thrown, or its image written, its notes said on
// standard error and, with AsJson, its document written. Paths are IMAGE, OUTPUT and the other
// inputs.
void FinishFileEdit(FwImage::FileEdit Edit, const FwImage::FirmwareImage &Before, EditFacts Facts,
                    const std::vector<std::string> &Paths, bool AsJson, const Streams &Io);

// The --file GUID|NAME arguments of an edit, at least one.
std::vector<FwImage::FileChoice> ParseFileNames(const std::string &Command,
                                                const std::vector<std::string> &Texts);

// Runs Edit and returns its status; with AsJson, an edit that ends in an error (refused, an input
// that cannot be read, an output that cannot be written) still writes its document: error says
// why, and the lists are empty. The error is then thrown on. Paths are IMAGE and OUTPUT first.
int FinishWithJsonError(bool AsJson, const std::string &Command,
                        const std::vector<std::string> &Paths, const Streams &Io,
                        const std::function<int()> &Edit);

// --json writes to standard output, which then cannot take the image as well.
void RefuseJsonOverOutput(bool AsJson, const std::string &Output);

} // namespace SectionTool
