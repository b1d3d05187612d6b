// SPDX-License-Identifier: MIT
// insert: FFS files added to a volume of a firmware image, wherever the volume is.

#include "ToolSupport.h"

#include "EditReport.h"

#include "Edit.h"
#include "ImageMachine.h"

#include "Pi/PiFirmwareFile.h"

#include <iostream>

namespace SectionTool {

int Insert(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("insert", "IMAGE OUTPUT FILE...");
  bool AllowUnopened = false;
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  std::string VolumeText;
  std::string VolumeAtText;
  FwImage::InsertOptions Options;
  bool AsJson = false;
  Parser.AddValue("--volume", VolumeText);
  Parser.AddValue("--volume-at", VolumeAtText);
  Parser.AddFlag("--replace", Options.Replace);
  Parser.AddFlag("--allow-crc-mismatch", Options.AllowCrc32Mismatch);
  Parser.AddFlag("--allow-several-extractors", Options.AllowSeveralExtractors);
  std::vector<std::string> ExtractorTexts;
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Options.Extraction.ExtractionProvided);
  Parser.AddFlag("--json", AsJson);
  std::string VariantText;
  AddCompressionVariant(Parser, VariantText);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  const FwImage::VolumeChoice Volume = ParseVolumeChoice("insert", VolumeText, VolumeAtText);
  Options.Extraction.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  std::vector<std::string> Inputs = {Positional[0]};
  Inputs.insert(Inputs.end(), Positional.begin() + 2, Positional.end());
  RefuseStandardInputTwice(Inputs, {"IMAGE", "FILE"});
  RefuseJsonOverOutput(AsJson, Positional[1]);
  return FinishWithJsonError(AsJson, "insert", Positional, Io, [&] {
    RefuseMissingImage(Positional[0], Positional[1]);
    RefuseOutputOverInputs(Positional[1], Inputs);

    const FwImage::FirmwareImage Image =
        ImageToEdit(Positional[0], Io.In, AllowUnopened, VariantText);
    std::vector<FwImage::FfsFile> Files;
    for (std::size_t Index = 2; Index < Positional.size(); Index++) {
      Bytes Data = ReadInput(Positional[Index], Io.In);
      const FwImage::ImageMachine Pe = FwImage::ReadImageMachine(Data, EFI_SECTION_PE32);
      FwImage::OrError<FwImage::FfsFile> File = FwImage::ReadFfsFile(std::move(Data));
      if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&File)) {
        // A driver's image given where its FFS file belongs: say what makes one.
        const std::string Why =
            Pe.Unreadable.empty()
                ? "a PE image for " + FwImage::MachineText(Pe.Machine) +
                      ", not an FFS file: ffs --type driver (or application) makes an FFS file "
                      "of it to insert"
                : Refusal->Message;
        throw ToolError{ToolUsageOrIoError, "'" + Positional[Index] + "': " + Why};
      }
      Files.push_back(std::move(std::get<FwImage::FfsFile>(File)));
    }
    FwImage::InsertOutcome Outcome = FwImage::InsertFiles(Image, Volume, Files, Options);
    const Bytes Edited = EditedOrRefused(std::move(Outcome.Image));
    WriteOutput(Positional[1], Edited, Inputs, Io.Out);
    if (AsJson) {
      EditFacts Facts{"insert", "replaced", {}, {}, Outcome.Notes, Outcome.Encoded};
      for (const FwImage::FfsFile &File : Files) {
        Facts.Files.push_back(File.Name);
      }
      Facts.Volumes.push_back(
          std::get<const FwImage::Element *>(FwImage::ChooseVolume(Image.Root, Volume)));
      PrintEditJson(Positional[0], Positional[1], Image, Edited, Facts, Io.Out);
    }
    const auto FileCount = [](std::size_t Count) {
      return std::to_string(Count) + (Count == 1 ? " file" : " files");
    };
    std::vector<std::string> Done;
    if (!Outcome.Inserted.empty()) {
      Done.push_back("inserted " + FileCount(Outcome.Inserted.size()));
    }
    if (!Outcome.Replaced.empty()) {
      Done.push_back("replaced " + FileCount(Outcome.Replaced.size()));
    }
    if (!Outcome.Identical.empty()) {
      Done.push_back(
          "left " + FileCount(Outcome.Identical.size()) + " alone (" +
          (Outcome.Identical.size() == 1 ? "identical to the one" : "each identical to the one") +
          " there)");
    }
    std::string Said;
    for (std::size_t Index = 0; Index < Done.size(); Index++) {
      Said += (Index == 0 ? "" : Index + 1 == Done.size() ? " and " : ", ") + Done[Index];
    }
    Io.Err << Program << ": " << Said << " in volume "
           << (Volume.Id ? Volume.Id->Text() : "at " + FwImage::LocationText(*Volume.At)) << "\n";
    for (const std::string &Note : Outcome.Notes) {
      Io.Err << Program << ": " << Note << "\n";
    }
    return ToolSuccess;
  });
}

} // namespace SectionTool
