// SPDX-License-Identifier: MIT
// insert: FFS files added to a volume of a firmware image, wherever the volume is.

#include "ToolSupport.h"

#include "EditReport.h"

#include "Edit.h"
#include "ImageMachine.h"

#include "Pi/PiFirmwareFile.h"

namespace SectionTool {

namespace {

// "inserted 1 file and replaced 2 files in volume ...".
std::string InsertSaid(const FwImage::InsertOutcome &Outcome, const FwImage::VolumeChoice &Volume) {
  std::vector<std::string> Done;
  if (!Outcome.Inserted.empty()) {
    Done.push_back("inserted " + Counted(Outcome.Inserted.size(), "file"));
  }
  if (!Outcome.Replaced.empty()) {
    Done.push_back("replaced " + Counted(Outcome.Replaced.size(), "file"));
  }
  if (!Outcome.Identical.empty()) {
    Done.push_back(
        "left " + Counted(Outcome.Identical.size(), "file") + " alone (" +
        (Outcome.Identical.size() == 1 ? "identical to the one" : "each identical to the one") +
        " there)");
  }
  std::string Said;
  for (std::size_t Index = 0; Index < Done.size(); Index++) {
    Said += (Index == 0 ? "" : Index + 1 == Done.size() ? " and " : ", ") + Done[Index];
  }
  return Said + " in volume " +
         (Volume.Id ? Volume.Id->Text() : "at " + FwImage::LocationText(*Volume.At));
}

} // namespace

EditCommand ParseInsert(const std::vector<std::string> &Arguments, EditArguments From) {
  EditCommand Command;
  Command.Name = "insert";
  CommandParser Parser("insert", EditSynopsis(From, "FILE..."));
  std::string VolumeText;
  std::string VolumeAtText;
  FwImage::InsertOptions Options;
  Parser.AddValue("--volume", VolumeText);
  Parser.AddValue("--volume-at", VolumeAtText);
  Parser.AddFlag("--replace", Options.Replace);
  Parser.AddFlag("--allow-crc-mismatch", Options.AllowCrc32Mismatch);
  Parser.AddFlag("--allow-several-extractors", Options.AllowSeveralExtractors);
  std::vector<std::string> ExtractorTexts;
  Parser.AddValues("--extractor", ExtractorTexts);
  Parser.AddFlag("--extraction-provided", Options.Extraction.ExtractionProvided);
  AddEditOptions(Parser, Command, From);
  std::vector<std::string> Positional = Parser.Parse(Arguments);
  const FwImage::VolumeChoice Volume = ParseVolumeChoice("insert", VolumeText, VolumeAtText);
  Options.Extraction.Extractors = ParseFileChoices("--extractor", ExtractorTexts);
  const std::size_t FirstFile = From == EditArguments::CommandLine ? 2 : 0;
  Command.Inputs.assign(Positional.begin() + static_cast<std::ptrdiff_t>(FirstFile),
                        Positional.end());
  Positional.resize(FirstFile);
  Command.Positional = std::move(Positional);
  Command.InputsName = "FILE";
  Command.Edit = [=, Paths = Command.Inputs](const FwImage::FirmwareImage &Image,
                                             const InputReader &Read) {
    std::vector<FwImage::FfsFile> Files;
    for (const std::string &Path : Paths) {
      Bytes Data = Read(Path);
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
        throw ToolError{ToolUsageOrIoError, "'" + Path + "': " + Why};
      }
      Files.push_back(std::move(std::get<FwImage::FfsFile>(File)));
    }
    FwImage::InsertOutcome Outcome = FwImage::InsertFiles(Image, Volume, Files, Options);
    EditDone Done{EditedOrRefused(std::move(Outcome.Image)),
                  {InsertSaid(Outcome, Volume)},
                  {"insert", "replaced", {}, {}, Outcome.Notes, Outcome.Encoded}};
    Done.Said.insert(Done.Said.end(), Outcome.Notes.begin(), Outcome.Notes.end());
    for (const FwImage::FfsFile &File : Files) {
      Done.Facts.Files.push_back(File.Name);
    }
    Done.Facts.Volumes.push_back(
        std::get<const FwImage::Element *>(FwImage::ChooseVolume(Image.Root, Volume)));
    return Done;
  };
  return Command;
}

int Insert(const std::vector<std::string> &Arguments, const Streams &Io) {
  return RunEditCommand(ParseInsert(Arguments, EditArguments::CommandLine), Io);
}

} // namespace SectionTool
