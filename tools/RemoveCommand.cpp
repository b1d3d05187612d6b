// SPDX-License-Identifier: MIT
// remove: files taken out of a firmware image, their volumes laid out again.

#include "EditReport.h"

#include <iostream>

namespace SectionTool {

int Remove(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("remove", "IMAGE OUTPUT");
  bool AllowUnopened = false;
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  std::vector<std::string> FileTexts, ExtractorTexts;
  bool FromAPriori = false;
  FwImage::ExtractionSource Source;
  bool AsJson = false;
  bool AllOfName = false;
  Parser.AddValues("--file", FileTexts);
  Parser.AddFlag("--all-of-name", AllOfName);
  Parser.AddFlag("--from-a-priori", FromAPriori);
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Source.ExtractionProvided);
  Parser.AddFlag("--json", AsJson);
  std::string VariantText;
  AddCompressionVariant(Parser, VariantText);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  const std::vector<FwImage::FileChoice> Files = ParseFileNames("remove", FileTexts);
  Source.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  RefuseJsonOverOutput(AsJson, Positional[1]);
  return FinishWithJsonError(AsJson, "remove", Positional, Io, [&] {
    RefuseMissingImage(Positional[0], Positional[1]);
    RefuseOutputOverInputs(Positional[1], {Positional[0]});

    const FwImage::FirmwareImage Image =
        ImageToEdit(Positional[0], Io.In, AllowUnopened, VariantText);
    FwImage::FileEdit Edit = FwImage::RemoveFiles(Image, Files, FromAPriori, Source, AllOfName);
    const std::size_t Changed = Edit.Changed.size();
    FinishFileEdit(std::move(Edit), Image, {"remove", "removed", Files, {}, {}, {}}, Positional,
                   AsJson, Io);
    Io.Err << Program << ": removed " << Changed << (Changed == 1 ? " file" : " files") << "\n";
    return ToolSuccess;
  });
}

} // namespace SectionTool
