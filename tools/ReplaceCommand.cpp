// SPDX-License-Identifier: MIT
// replace: the body of a file's section given new bytes; the file keeps its name, type,
// attributes, other sections and guard.

#include "EditReport.h"

namespace SectionTool {

EditCommand ParseReplace(const std::vector<std::string> &Arguments, EditArguments From) {
  EditCommand Command;
  Command.Name = "replace";
  CommandParser Parser("replace", EditSynopsis(From));
  Parser.AddFlag("--allow-unopened", Command.AllowUnopened);
  std::string FileText;
  std::string SectionText;
  std::string WithPath;
  bool AllOfName = false;
  Parser.AddValue("--file", FileText);
  Parser.AddFlag("--all-of-name", AllOfName);
  Parser.AddValue("--section", SectionText);
  Parser.AddValue("--with", WithPath, true);
  std::vector<std::string> ExtractorTexts;
  FwImage::ExtractionSource Source;
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Source.ExtractionProvided);
  Parser.AddFlag("--json", Command.AsJson);
  AddCompressionVariant(Parser, Command.VariantText);
  Command.Positional = Parser.Parse(Arguments);
  if (FileText.empty() || SectionText.empty() || WithPath.empty()) {
    throw UsageError("replace needs --file GUID|NAME, --section TYPE and --with FILE");
  }
  const FwImage::FileChoice File = ParseFileChoice("--file", FileText);
  const std::uint8_t Type = ParseSectionType("--section", SectionText);
  Source.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  Command.Inputs = {WithPath};
  Command.InputsName = "--with FILE";
  Command.Edit = [=](const FwImage::FirmwareImage &Image, const InputReader &Read) {
    const Bytes Body = Read(WithPath);
    FwImage::FileEdit Edit = FwImage::ReplaceSection(Image, File, Type, Body, AllOfName, Source);
    const std::size_t Changed = Edit.Changed.size();
    EditDone Done = FileEditDone(std::move(Edit), {"replace", "replaced", {File}, {}, {}, {}});
    Done.Said.push_back("replaced the " + FwImage::SectionTypeName(Type) + " section of " +
                        Counted(Changed, "file") + " with " + std::to_string(Body.size()) +
                        " bytes");
    return Done;
  };
  return Command;
}

int Replace(const std::vector<std::string> &Arguments, const Streams &Io) {
  return RunEditCommand(ParseReplace(Arguments, EditArguments::CommandLine), Io);
}

} // namespace SectionTool
