// SPDX-License-Identifier: MIT
// What an edit command did, as the JSON document that --json writes: the files added, replaced,
// removed, guarded or unguarded (or left alone), each changed volume's free space before and
// after, and each section encoded anew (LZMA, standard compression, Brotli), with its sizes.
#pragma once

#include "ToolSupport.h"

#include "Edit.h"
#include "FirmwareImage.h"
#include "JsonFacts.h"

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

// The document of an edit from Before to Edited (see edit.schema.json).
Json EditJson(const std::string &Input, const std::string &Output,
              const FwImage::FirmwareImage &Before, const FwImage::FirmwareImage &Edited,
              const EditFacts &Facts);
// Parses the edited image again to find what it holds; only --json pays for that.
void PrintEditJson(const std::string &Input, const std::string &Output,
                   const FwImage::FirmwareImage &Before, const Bytes &After, const EditFacts &Facts,
                   std::ostream &Out);

// What an edit did: the image it wrote, what it says on standard error (each line without the
// program's name), and what --json says of it.
struct EditDone {
  Bytes Image;
  std::vector<std::string> Said;
  EditFacts Facts;
};

// Reads a file that an edit takes besides its image (an FFS file, a section's new body).
using InputReader = std::function<Bytes(const std::string &Path)>;

// An edit command as its arguments give it: how it reads the image, the files it reads besides,
// and the edit itself, which throws its refusal. Its own command line gives it IMAGE and OUTPUT
// first; a step of apply's plan, which gives the arguments after those, does not.
enum class EditArguments { CommandLine, PlanStep };
struct EditCommand {
  std::string Name;
  std::vector<std::string> Positional; // IMAGE and OUTPUT from its command line
  bool AllowUnopened = false;
  std::string VariantText;
  CapsuleOptions Capsule; // on its own command line: how a signed payload of a capsule is written
  bool AsJson = false;
  std::vector<std::string> Inputs; // read besides IMAGE
  std::string InputsName;          // what the synopsis calls them: "FILE", "--with FILE"
  std::function<EditDone(const FwImage::FirmwareImage &Image, const InputReader &Read)> Edit;
};
EditCommand ParseInsert(const std::vector<std::string> &Arguments, EditArguments From);
EditCommand ParseGuard(const std::vector<std::string> &Arguments, EditArguments From);
EditCommand ParseUnguard(const std::vector<std::string> &Arguments, EditArguments From);
EditCommand ParseRemove(const std::vector<std::string> &Arguments, EditArguments From);
EditCommand ParseReplace(const std::vector<std::string> &Arguments, EditArguments From);

// The options every edit takes: --allow-unopened, --json, --compression-variant, and on its own
// command line how a capsule's signed payload is written (a plan's steps take apply's).
void AddEditOptions(CommandParser &Parser, EditCommand &Command, EditArguments From);

// The synopsis of an edit's positional arguments: IMAGE OUTPUT and then Rest on its command
// line, Rest alone in a plan.
std::string EditSynopsis(EditArguments From, const std::string &Rest = "");

// The edit as its own command: IMAGE read, edited, OUTPUT written, what it did said.
int RunEditCommand(const EditCommand &Command, const Streams &Io);

// What an edit of named files did, or its refusal thrown; its notes said, and kept in Facts.
EditDone FileEditDone(FwImage::FileEdit Edit, EditFacts Facts);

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
