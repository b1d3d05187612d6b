// SPDX-License-Identifier: MIT
// replace: the body of a file's section given new bytes; the file keeps its name, type,
// attributes, other sections and guard. With --region, one region of a flash-descriptor image.

#include "EditReport.h"

namespace SectionTool {

namespace {

// replace --region: the region's bytes from FILE, every other byte as it was.
void RegionEdit(EditCommand &Command, const std::string &RegionText, const std::string &WithPath,
                EditArguments From) {
  if (From == EditArguments::PlanStep) {
    throw UsageError("replace --region is not a step of a plan: it replaces bytes the plan's "
                     "other steps do not read; run it as its own command");
  }
  // Holds a number only for a region name or number it recognises; from here on the lambda can
  // dereference it without asking again.
  const std::optional<unsigned> Number = FwImage::RegionNumber(RegionText);
  if (!Number) {
    throw UsageError("--region takes descriptor, bios, me, gbe, pdr or a number from 0 to " +
                     std::to_string(FwImage::MostRegions - 1) + ", not '" + RegionText + "'");
  }
  if (WithPath.empty()) {
    throw UsageError("replace --region needs --with FILE, the region's new bytes");
  }
  Command.Inputs = {WithPath};
  Command.InputsName = "--with FILE";
  // Copied on its own: naming Command inside the lambda would make [=] copy the whole EditCommand
  // into its own Edit member.
  const bool AllowUnopened = Command.AllowUnopened;
  Command.Edit = [=](const FwImage::FirmwareImage &Image, const InputReader &Read) {
    // The file is read when the edit runs and not while the arguments are parsed, and through the
    // reader that the caller supplies.
    const Bytes Content = Read(WithPath);
    const std::string Said = "replaced region " + std::to_string(*Number) + " (" +
                             FwImage::RegionName(*Number) + ") with " + Grouped(Content.size()) +
                             " bytes";
    return EditDone{EditedOrRefused(FwImage::ReplaceRegion(Image, *Number, Content, AllowUnopened)),
                    {Said},
                    {"replace", "replaced", {}, {}, {Said}, {}}};
  };
}

} // namespace

// Handles two forms that share --with: a region edit, which returns early, and a section edit,
// which needs --file and --section as well. Both leave the work in Command.Edit, which nothing
// here calls.
EditCommand ParseReplace(const std::vector<std::string> &Arguments, EditArguments From) {
  EditCommand Command;
  Command.Name = "replace";
  CommandParser Parser("replace", EditSynopsis(From));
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
  AddEditOptions(Parser, Command, From);
  std::string RegionText;
  Parser.AddValue("--region", RegionText);
  Command.Positional = Parser.Parse(Arguments);
  // Asks whether the option was given, not whether its text is empty, so an empty --region value
  // does not fall through to the section form.
  if (Parser.Given("--region")) {
    // Each option that belongs to the section form is refused here rather than silently ignored.
    // --allow-unopened is not in the list, because RegionEdit passes it on.
    if (!FileText.empty() || !SectionText.empty() || AllOfName || !ExtractorTexts.empty() ||
        Source.ExtractionProvided || !Command.VariantText.empty()) {
      throw UsageError("--region takes the region and --with FILE alone: replace --region "
                       "NAME|NUMBER --with FILE IMAGE OUTPUT");
    }
    RegionEdit(Command, RegionText, WithPath, From);
    return Command;
  }
  // An option given with an empty value counts as missing, the same as one that was left out.
  if (FileText.empty() || SectionText.empty() || WithPath.empty()) {
    throw UsageError("replace needs --file GUID|NAME, --section TYPE and --with FILE");
  }
  // Names and types are converted here and not in the lambda, so that a mistake in them is said
  // before the replacement file is read.
  const FwImage::FileChoice File = ParseFileChoice("--file", FileText);
  const std::uint8_t Type = ParseSectionType("--section", SectionText);
  Source.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  Command.Inputs = {WithPath};
  Command.InputsName = "--with FILE";
  // Copies File, Type, WithPath, AllOfName and Source, since the edit outlives this function's
  // locals.
  Command.Edit = [=](const FwImage::FirmwareImage &Image, const InputReader &Read) {
    const Bytes Body = Read(WithPath);
    FwImage::FileEdit Edit = FwImage::ReplaceSection(Image, File, Type, Body, AllOfName, Source);
    // Taken before Edit is moved into FileEditDone; the closing message needs the count after
    // that.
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
