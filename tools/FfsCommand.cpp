// SPDX-License-Identifier: MIT
// ffs: one FFS file from a driver or application image, or from any data as a freeform file.

#include "ToolSupport.h"

#include "Edit.h"
#include "ImageMachine.h"

#include <iostream>

namespace SectionTool {

namespace {

// FFS file types and the sections of the PI firmware-file format that `ffs` writes.
constexpr std::uint8_t FreeformFile = 0x02, DriverFile = 0x07, ApplicationFile = 0x09;
constexpr std::uint8_t Pe32Section = 0x10, DepexSection = 0x13, RawSection = 0x19;
constexpr std::uint8_t ChecksummedAttributes = 0x40; // FFS_ATTRIB_CHECKSUM

// One accepted --type word, with the file type it stands for and the type of the section that will
// hold the input.
struct FileType {
  const char *Word;
  std::uint8_t Type;
  std::uint8_t Content;
};
constexpr FileType FileTypes[] = {{"driver", DriverFile, Pe32Section},
                                  {"application", ApplicationFile, Pe32Section},
                                  {"freeform", FreeformFile, RawSection}};

// The word "true" gives the dependency that always holds; other text is read as GUIDs separated by
// commas, all of which are required.
Bytes Depex(const std::string &Text) {
  if (Text == "true") {
    return FwImage::DepexTrue();
  }
  std::vector<FwImage::Guid> Protocols;
  // For "A,B", of length 3, Start goes 0, 2, 4 and the loop ends. The bound includes the length
  // itself so that the empty item after a trailing comma still reaches ParseGuid instead of being
  // dropped.
  for (std::size_t Start = 0; Start <= Text.size();) {
    const std::size_t Comma = std::min(Text.find(',', Start), Text.size());
    Protocols.push_back(ParseGuid("--depex", Text.substr(Start, Comma - Start)));
    Start = Comma + 1;
  }
  return FwImage::DepexAllOf(Protocols);
}

// A driver file holds a driver, an application file an application: the dispatcher starts
// each file as its type says, and the firmware loads its image as the image's subsystem says.
void RefuseImageOfAnotherKind(const std::string &Path, const Bytes &Input, const FileType &Type) {
  if (!FwImage::ReadImageMachine(Input, Pe32Section).Unreadable.empty()) {
    throw ToolError{ToolUsageOrIoError, "'" + Path + "' is not a PE image"};
  }
  const FwImage::ImageSubsystem Read = FwImage::ReadImageSubsystem(Input, Pe32Section);
  if (!Read.Unreadable.empty()) {
    throw ToolError{ToolUsageOrIoError, "'" + Path + "' is a PE image whose subsystem cannot be " +
                                            "read (" + Read.Unreadable +
                                            "): a firmware does not load it"};
  }
  const bool Driver = Type.Type == DriverFile;
  if (Driver ? FwImage::IsDriverSubsystem(Read.Subsystem)
             : Read.Subsystem == FwImage::SubsystemEfiApplication) {
    return;
  }
  throw ToolError{ToolUsageOrIoError,
                  "'" + Path + "' is " + FwImage::SubsystemText(Read.Subsystem) + ", not " +
                      (Driver ? "a driver: --type driver takes a boot-service or runtime "
                                "driver (subsystem 11 or 12)"
                              : "an application: --type application takes an EFI application "
                                "(subsystem 10)")};
}

} // namespace

int Ffs(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("ffs", "INPUT OUTPUT");
  std::string TypeWord, Name, Ui, Version, DepexText;
  bool Guarded = false;
  Parser.AddValue("--type", TypeWord);
  Parser.AddValue("--name", Name);
  Parser.AddValue("--ui", Ui);
  Parser.AddValue("--version", Version);
  Parser.AddValue("--depex", DepexText);
  Parser.AddFlag("--guard", Guarded);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  const FileType *Type = nullptr;
  for (const FileType &Candidate : FileTypes) {
    Type = TypeWord == Candidate.Word ? &Candidate : Type;
  }
  if (TypeWord.empty() && !Parser.Given("--type")) {
    throw UsageError("ffs needs --type driver, application or freeform");
  }
  if (Type == nullptr) {
    throw UsageError("--type takes driver, application or freeform, not '" + TypeWord + "'");
  }
  if (Name.empty()) {
    throw UsageError("ffs needs --name GUID, the file's name");
  }
  const FwImage::Guid FileName = ParseGuid("--name", Name);
  for (const auto &[Option, Text] : {std::pair{"--ui", &Ui}, std::pair{"--version", &Version}}) {
    if (Parser.Given(Option) && Text->empty()) {
      throw UsageError(std::string(Option) +
                       " is empty: give the text of its section, or leave the option out");
    }
  }
  if (!DepexText.empty() && Type->Type != DriverFile) {
    throw UsageError("--depex is for drivers: only the dispatcher reads dependencies");
  }

  RefuseOutputOverInputs(Positional[1], {Positional[0]});
  const Bytes Input = ReadInput(Positional[0], Io.In);
  if (Type->Content == Pe32Section) {
    RefuseImageOfAnotherKind(Positional[0], Input, *Type);
  }
  std::vector<Bytes> Sections;
  if (!DepexText.empty()) {
    Sections.push_back(FwImage::MakeSection(DepexSection, {}, Depex(DepexText)));
  }
  Sections.push_back(FwImage::MakeSection(Type->Content, {}, Input));
  const auto AddText = [&](const char *Option, const FwImage::OrError<Bytes> &Made) {
    if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Made)) {
      throw UsageError(std::string(Option) + " " + Refusal->Message);
    }
    Sections.push_back(std::get<Bytes>(Made));
  };
  if (!Ui.empty()) {
    AddText("--ui", FwImage::MakeUiSection(Ui));
  }
  if (!Version.empty()) {
    AddText("--version", FwImage::MakeVersionSection(Version));
  }
  if (Guarded) {
    FwImage::OrError<std::vector<Bytes>> Wrapped =
        FwImage::GuardSections(Sections, Type->Type == DriverFile);
    if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Wrapped)) {
      throw ToolError{ToolUsageOrIoError, Refusal->Message};
    }
    Sections = std::move(std::get<std::vector<Bytes>>(Wrapped));
  }
  const Bytes File = EditedOrRefused(
      FwImage::MakeFile({FileName, Type->Type, ChecksummedAttributes, FwImage::FileStateFor(true)},
                        FwImage::MakeSectionStream(Sections), false));
  WriteOutput(Positional[1], File, {Positional[0]}, Io.Out);
  Io.Err << Program << ": " << TypeWord << " file " << FileName.Text() << ", " << File.size()
         << " bytes" << (Guarded ? ", guarded by CRC32" : "") << "\n";
  return ToolSuccess;
}

} // namespace SectionTool
