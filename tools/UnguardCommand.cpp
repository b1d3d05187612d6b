// SPDX-License-Identifier: MIT
// unguard: the inverse of guard, in place: the sections leave the CRC32 section, and the
// dependency expression is what it was before.

#include "EditReport.h"

#include "Scan.h"

namespace SectionTool {

EditCommand ParseUnguard(const std::vector<std::string> &Arguments, EditArguments From) {
  EditCommand Command;
  Command.Name = "unguard";
  CommandParser Parser("unguard", EditSynopsis(From));
  std::vector<std::string> FileTexts;
  bool AllOfName = false;
  Parser.AddValues("--file", FileTexts);
  Parser.AddFlag("--all-of-name", AllOfName);
  AddEditOptions(Parser, Command, From);
  Command.Positional = Parser.Parse(Arguments);
  const std::vector<FwImage::FileChoice> Files = ParseFileNames("unguard", FileTexts);
  Command.Edit = [=](const FwImage::FirmwareImage &Image, const InputReader &) {
    FwImage::FileEdit Edit = FwImage::UnguardFiles(Image, Files, AllOfName);
    const std::size_t Changed = Edit.Changed.size();
    std::size_t Guards = 0;
    for (const FwImage::Element *File : Edit.Changed) {
      Guards += FwImage::GuardsOf(*File).size();
    }
    EditDone Done = FileEditDone(std::move(Edit), {"unguard", "unguarded", Files, {}, {}, {}});
    Done.Said.push_back("unguarded " + Counted(Changed, "file") + " (" +
                        Counted(Guards, "CRC32 GUIDed section") + " taken off)");
    return Done;
  };
  return Command;
}

int Unguard(const std::vector<std::string> &Arguments, const Streams &Io) {
  return RunEditCommand(ParseUnguard(Arguments, EditArguments::CommandLine), Io);
}

} // namespace SectionTool
