// SPDX-License-Identifier: MIT
// replace: the body of a file's section given new bytes; the file keeps its name, type,
// attributes, other sections and guard.

#include "EditReport.h"

#include <iostream>

namespace SectionTool {

int Replace(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("replace", "IMAGE OUTPUT");
  bool AllowUnopened = false;
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  std::string FileText;
  std::string SectionText;
  std::string WithPath;
  bool AsJson = false;
  bool AllOfName = false;
  Parser.AddValue("--file", FileText);
  Parser.AddFlag("--all-of-name", AllOfName);
  Parser.AddValue("--section", SectionText);
  Parser.AddValue("--with", WithPath, true);
  std::vector<std::string> ExtractorTexts;
  FwImage::ExtractionSource Source;
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Source.ExtractionProvided);
  Parser.AddFlag("--json", AsJson);
  std::string VariantText;
  AddCompressionVariant(Parser, VariantText);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  if (FileText.empty() || SectionText.empty() || WithPath.empty()) {
    throw UsageError("replace needs --file GUID|NAME, --section TYPE and --with FILE");
  }
  const FwImage::FileChoice File = ParseFileChoice("--file", FileText);
  const std::uint8_t Type = ParseSectionType("--section", SectionText);
  RefuseStandardInputTwice({Positional[0], WithPath}, {"IMAGE", "--with FILE"});
  Source.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  RefuseJsonOverOutput(AsJson, Positional[1]);
  return FinishWithJsonError(AsJson, "replace", Positional, Io, [&] {
    RefuseMissingImage(Positional[0], Positional[1]);
    RefuseOutputOverInputs(Positional[1], {Positional[0], WithPath});

    const FwImage::FirmwareImage Image =
        ImageToEdit(Positional[0], Io.In, AllowUnopened, VariantText);
    const Bytes Body = ReadInput(WithPath, Io.In);
    FwImage::FileEdit Edit = FwImage::ReplaceSection(Image, File, Type, Body, AllOfName, Source);
    const std::size_t Changed = Edit.Changed.size();
    FinishFileEdit(std::move(Edit), Image, {"replace", "replaced", {File}, {}, {}, {}},
                   {Positional[0], Positional[1], WithPath}, AsJson, Io);
    Io.Err << Program << ": replaced the " << FwImage::SectionTypeName(Type) << " section of "
           << Changed << (Changed == 1 ? " file" : " files") << " with " << Body.size()
           << " bytes\n";
    return ToolSuccess;
  });
}

} // namespace SectionTool
