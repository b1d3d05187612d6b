// SPDX-License-Identifier: MIT
// guard: the sections of files in a firmware image wrapped in CRC32 GUIDed sections, in place.

#include "ToolSupport.h"

#include "EditReport.h"

#include "Edit.h"

#include <iostream>

namespace SectionTool {

int Guard(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("guard", "IMAGE OUTPUT");
  bool AllowUnopened = false;
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  std::vector<std::string> FileTexts, ExtractorTexts;
  FwImage::GuardOptions Options;
  bool AsJson = false;
  Parser.AddValues("--file", FileTexts);
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Options.ExtractionProvided);
  Parser.AddFlag("--all-of-name", Options.AllOfName);
  Parser.AddFlag("--json", AsJson);
  std::string VariantText;
  AddCompressionVariant(Parser, VariantText);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  if (FileTexts.empty()) {
    throw UsageError("guard needs --file GUID|NAME, once for each file to guard");
  }
  const std::vector<FwImage::FileChoice> Files = ParseFileChoices("--file", FileTexts);
  Options.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  RefuseJsonOverOutput(AsJson, Positional[1]);
  return FinishWithJsonError(AsJson, "guard", Positional, Io, [&] {
    RefuseMissingImage(Positional[0], Positional[1]);
    RefuseOutputOverInputs(Positional[1], {Positional[0]});

    const FwImage::FirmwareImage Image =
        ImageToEdit(Positional[0], Io.In, AllowUnopened, VariantText);
    FwImage::GuardOutcome Outcome = FwImage::GuardFiles(Image, Files, Options);
    const Bytes Edited = EditedOrRefused(std::move(Outcome.Image));
    WriteOutput(Positional[1], Edited, {Positional[0]}, Io.Out);
    for (const std::string &Note : Outcome.Notes) {
      Io.Err << Program << ": " << Note << "\n";
    }
    if (AsJson) {
      PrintEditJson(Positional[0], Positional[1], Image, Edited,
                    {"guard", "guarded", Files, {}, Outcome.Notes, Outcome.Encoded}, Io.Out);
    }
    Io.Err << Program << ": guarded " << Outcome.Guarded << " of " << Outcome.Found
           << (Outcome.Found == 1 ? " file" : " files") << "\n";
    return ToolSuccess;
  });
}

} // namespace SectionTool
