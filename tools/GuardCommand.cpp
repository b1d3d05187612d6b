// SPDX-License-Identifier: MIT
// guard: the sections of files in a firmware image wrapped in CRC32 GUIDed sections, in place.

#include "ToolSupport.h"

#include "EditReport.h"

#include "Edit.h"

namespace SectionTool {

EditCommand ParseGuard(const std::vector<std::string> &Arguments, EditArguments From) {
  EditCommand Command;
  Command.Name = "guard";
  CommandParser Parser("guard", EditSynopsis(From));
  std::vector<std::string> FileTexts, ExtractorTexts;
  FwImage::GuardOptions Options;
  Parser.AddValues("--file", FileTexts);
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Options.ExtractionProvided);
  Parser.AddFlag("--all-of-name", Options.AllOfName);
  AddEditOptions(Parser, Command, From);
  Command.Positional = Parser.Parse(Arguments);
  if (FileTexts.empty()) {
    throw UsageError("guard needs --file GUID|NAME, once for each file to guard");
  }
  const std::vector<FwImage::FileChoice> Files = ParseFileChoices("--file", FileTexts);
  Options.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  Command.Edit = [=](const FwImage::FirmwareImage &Image, const InputReader &) {
    FwImage::GuardOutcome Outcome = FwImage::GuardFiles(Image, Files, Options);
    EditDone Done{EditedOrRefused(std::move(Outcome.Image)),
                  Outcome.Notes,
                  {"guard", "guarded", Files, {}, Outcome.Notes, Outcome.Encoded}};
    Done.Said.push_back("guarded " + std::to_string(Outcome.Guarded) + " of " +
                        Counted(Outcome.Found, "file"));
    return Done;
  };
  return Command;
}

int Guard(const std::vector<std::string> &Arguments, const Streams &Io) {
  return RunEditCommand(ParseGuard(Arguments, EditArguments::CommandLine), Io);
}

} // namespace SectionTool
