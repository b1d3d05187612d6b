// SPDX-License-Identifier: MIT
// remove: files taken out of a firmware image, their volumes laid out again.

#include "EditReport.h"

namespace SectionTool {

// Only reads the arguments and stores the work in Command.Edit, which runs later on an image that
// is already parsed.
EditCommand ParseRemove(const std::vector<std::string> &Arguments, EditArguments From) {
  EditCommand Command;
  Command.Name = "remove";
  CommandParser Parser("remove", EditSynopsis(From));
  std::vector<std::string> FileTexts, ExtractorTexts;
  bool FromAPriori = false;
  FwImage::ExtractionSource Source;
  bool AllOfName = false;
  Parser.AddValues("--file", FileTexts);
  Parser.AddFlag("--all-of-name", AllOfName);
  Parser.AddFlag("--from-a-priori", FromAPriori);
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Source.ExtractionProvided);
  AddEditOptions(Parser, Command, From);
  Command.Positional = Parser.Parse(Arguments);
  // The texts are filled in by Parser.Parse, so they can be converted only after it; a bad name is
  // thus refused before the edit runs.
  const std::vector<FwImage::FileChoice> Files = ParseFileNames("remove", FileTexts);
  Source.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  // Captured by copy, because these locals are gone by the time the edit is called.
  Command.Edit = [=](const FwImage::FirmwareImage &Image, const InputReader &) {
    FwImage::FileEdit Edit = FwImage::RemoveFiles(Image, Files, FromAPriori, Source, AllOfName);
    // Counted before std::move hands Edit over; afterwards Edit.Changed could be empty.
    const std::size_t Changed = Edit.Changed.size();
    EditDone Done = FileEditDone(std::move(Edit), {"remove", "removed", Files, {}, {}, {}});
    Done.Said.push_back("removed " + Counted(Changed, "file"));
    return Done;
  };
  return Command;
}

int Remove(const std::vector<std::string> &Arguments, const Streams &Io) {
  return RunEditCommand(ParseRemove(Arguments, EditArguments::CommandLine), Io);
}

} // namespace SectionTool
