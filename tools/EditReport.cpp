// SPDX-License-Identifier: MIT
#include "EditReport.h"

#include "CapsuleLayer.h"

#include "JsonFacts.h"
#include "Locate.h"
#include "OnePass.h"
#include "Scan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

namespace SectionTool {

namespace {

using FwImage::Element;
using FwImage::ElementKind;

// Finishes an edit: unwraps the new image or throws its refusal, writes it out, prints the notes
// and, on request, describes the change as JSON. The description comes from parsing the edited
// bytes again and comparing them with the image before, files by GUID and volumes by location. A
// ToolError thrown on the way can be reported as a document with the same top-level keys. Elements
// are passed about as pointers into the two parsed trees, so both images must outlive the report.
// Free space is summed over a volume's direct children only, not over volumes nested deeper.
std::uint64_t FreeSpace(const Element &Volume) {
  std::uint64_t Free = 0;
  for (const Element &Child : Volume.Children) {
    Free += Child.Kind == ElementKind::FreeSpace ? Child.Bytes.size() : 0;
  }
  return Free;
}

const Element *VolumeHolding(const Element &Root, const Element &Node) {
  const std::vector<const Element *> Chain = FwImage::ChainTo(Root, Node);
  // The chain runs from the outermost element inwards, so walking it backwards finds the innermost
  // volume first. The + 1 passes over Node itself.
  for (auto At = Chain.rbegin() + 1; At < Chain.rend(); ++At) {
    if ((*At)->Kind == ElementKind::Volume) {
      return *At;
    }
  }
  return nullptr;
}

// The CRC32 GUIDed sections that guard the files (see IsGuarded).
std::size_t GuardCount(const std::vector<const Element *> &Files) {
  std::size_t Count = 0;
  for (const Element *File : Files) {
    Count += FwImage::GuardsOf(*File).size();
  }
  return Count;
}

// May return a pointer into Action, so the caller's string must outlive the result or the result
// be copied, as PrintEditJson does.
const char *FileAction(const std::vector<const Element *> &Old,
                       const std::vector<const Element *> &New, const std::string &Action) {
  if (New.empty()) {
    return "removed";
  }
  if (Old.empty()) {
    return "added";
  }
  // The sizes are compared first because std::equal reads as many elements from New as Old has.
  // Copies are compared in tree order, and one differing copy is enough to report the action for
  // them all.
  const bool Same =
      Old.size() == New.size() &&
      std::equal(Old.begin(), Old.end(), New.begin(), [](auto *A, auto *B) {
        return std::equal(A->Bytes.begin(), A->Bytes.end(), B->Bytes.begin(), B->Bytes.end());
      });
  return Same ? "left alone" : Action.c_str();
}

// The GUIDs that the files named hold in the input: a UI name stands for the GUIDs of its files
// there, so that an edit that renames one still finds it in the output.
std::vector<FwImage::Guid> FileGuids(const Element &Root,
                                     const std::vector<FwImage::FileChoice> &Names) {
  std::vector<FwImage::Guid> Guids;
  const auto Add = [&](const FwImage::Guid &Id) {
    if (std::find(Guids.begin(), Guids.end(), Id) == Guids.end()) {
      Guids.push_back(Id);
    }
  };
  for (const FwImage::FileChoice &Name : Names) {
    if (Name.Id) {
      Add(*Name.Id);
    }
    for (const Element *File :
         Name.Id ? std::vector<const Element *>() : FwImage::FindFiles(Root, Name)) {
      Add(*File->Id);
    }
  }
  return Guids;
}

// Whether Node holds a section that the pass active on the thread encodes anew at its end: the
// free space of a volume around it is known only then, before a step as after it.
bool HoldsStandIn(const Element &Node) {
  const FwImage::OnePass *Pass = FwImage::ActivePass();
  return Pass != nullptr && (Pass->PendingIn(Node) != nullptr ||
                             std::any_of(Node.Children.begin(), Node.Children.end(), HoldsStandIn));
}

} // namespace

Json EditJson(const std::string &Input, const std::string &Output,
              const FwImage::FirmwareImage &Before, const FwImage::FirmwareImage &Edited,
              const EditFacts &Facts) {
  std::vector<const Element *> Volumes = Facts.Volumes;
  Json Files = Json::array();
  for (const FwImage::Guid &Name : FileGuids(Before.Root, Facts.Files)) {
    const std::vector<const Element *> Old = FwImage::FindFiles(Before.Root, Name);
    const std::vector<const Element *> New = FwImage::FindFiles(Edited.Root, Name);
    const std::string Action = FileAction(Old, New, Facts.Action);
    const std::vector<const Element *> &Any = New.empty() ? Old : New;
    Files.push_back(
        {{"guid", Name.Text()},
         {"name", Any.empty() || Any[0]->Name.empty() ? Json(nullptr) : Json(Any[0]->Name)},
         {"action", Action},
         {"count", Old.empty() ? New.size() : Old.size()},
         {"crc32_sections_before", GuardCount(Old)},
         {"crc32_sections_after", GuardCount(New)}});
    for (const Element *File : Action == "left alone" ? std::vector<const Element *>() : Old) {
      const Element *Volume = VolumeHolding(Before.Root, *File);
      if (Volume != nullptr && std::find(Volumes.begin(), Volumes.end(), Volume) == Volumes.end()) {
        Volumes.push_back(Volume);
      }
    }
  }

  Json VolumeList = Json::array();
  for (const Element *Volume : Volumes) {
    const FwImage::Location At = FwImage::LocationOf(FwImage::ChainTo(Before.Root, *Volume));
    const auto Found = FwImage::ChooseVolume(Edited.Root, FwImage::VolumeChoice(At));
    const Element *NewVolume =
        std::holds_alternative<const Element *>(Found) ? std::get<const Element *>(Found) : nullptr;
    VolumeList.push_back(
        {{"guid", Volume->Id ? Json(Volume->Id->Text()) : Json(nullptr)},
         {"at", FwImage::LocationText(At)},
         {"offset", Volume->Offset},
         {"inside", SpaceJson(Volume->Space)},
         {"free_before", HoldsStandIn(*Volume) ? Json(nullptr) : Json(FreeSpace(*Volume))},
         {"free_after", NewVolume != nullptr && !HoldsStandIn(*NewVolume)
                            ? Json(FreeSpace(*NewVolume))
                            : Json(nullptr)}});
  }
  Json LzmaList = Json::array();
  for (const FwImage::EncodedAnew &Section : Facts.Encoded) {
    const Element &Old = *Section.Section;
    LzmaList.push_back(
        {{"at", FwImage::LocationText(FwImage::LocationOf(FwImage::ChainTo(Before.Root, Old)))},
         {"offset", Old.Offset},
         {"inside", SpaceJson(Old.Space)},
         {"encoding", FwImage::EncodingName(Old.Encoding.value_or(FwImage::Encoding::Lzma))},
         {"compression_variant",
          Section.Variant ? Json(FwImage::VariantName(Section.Variant)) : Json(nullptr)},
         {"encoded_anew", true},
         {"size_before", Old.Bytes.size()},
         {"size_after", Section.Size},
         {"decoded_size_before", Old.Decoded->size()},
         {"decoded_size_after", Section.DecodedSize}});
  }
  Json Document;
  Document["command"] = Facts.Command;
  Document["image"] = Input;
  Document["output"] = Output;
  Document["files"] = std::move(Files);
  Document["volumes"] = std::move(VolumeList);
  Document["lzma_sections"] = std::move(LzmaList);
  Document["notes"] = Facts.Notes;
  Document["error"] = nullptr;
  return Document;
}

void PrintEditJson(const std::string &Input, const std::string &Output,
                   const FwImage::FirmwareImage &Before, const Bytes &After, const EditFacts &Facts,
                   std::ostream &Out) {
  Out << EditJson(Input, Output, Before, FwImage::ParseImage(After), Facts).dump(2) << "\n";
}

// Runs Edit and lets a ToolError through after reporting it, so the caller still gets the error.
// With AsJson, Paths must hold at least the input and the output, and Edit must not have printed
// its own document before throwing, or two would follow each other.
int FinishWithJsonError(bool AsJson, const std::string &Command,
                        const std::vector<std::string> &Paths, const Streams &Io,
                        const std::function<int()> &Edit) {
  try {
    return Edit();
  } catch (const ToolError &Error) {
    if (AsJson) {
      Json Document;
      Document["command"] = Command;
      Document["image"] = Paths[0];
      Document["output"] = Paths[1];
      // Empty lists keep the shape of a successful report, so a reader needs no special case for
      // errors.
      for (const char *List : {"files", "volumes", "lzma_sections", "notes"}) {
        Document[List] = Json::array();
      }
      Document["error"] = Error.Message;
      Io.Out << Document.dump(2) << "\n";
    }
    throw;
  }
}

EditDone FileEditDone(FwImage::FileEdit Edit, EditFacts Facts) {
  EditDone Done{EditedOrRefused(std::move(Edit.Image)), Edit.Notes, std::move(Facts)};
  Done.Facts.Notes = std::move(Edit.Notes);
  Done.Facts.Encoded = std::move(Edit.Encoded);
  return Done;
}

void AddEditOptions(CommandParser &Parser, EditCommand &Command, EditArguments From) {
  Parser.AddFlag("--allow-unopened", Command.AllowUnopened);
  Parser.AddFlag("--json", Command.AsJson);
  AddCompressionVariant(Parser, Command.VariantText);
  if (From == EditArguments::CommandLine) {
    AddCapsuleOptions(Parser, Command.Capsule);
  }
}

std::string EditSynopsis(EditArguments From, const std::string &Rest) {
  if (From == EditArguments::PlanStep) {
    return Rest;
  }
  return Rest.empty() ? "IMAGE OUTPUT" : "IMAGE OUTPUT " + Rest;
}

int RunEditCommand(const EditCommand &Command, const Streams &Io) {
  const std::string &Image = Command.Positional[0];
  const std::string &Output = Command.Positional[1];
  // The key and certificate that sign a capsule's payload anew are inputs as IMAGE and FILE are.
  const SigningFiles Signer = SigningFilesOf(Command.Capsule);
  std::vector<std::string> Inputs = {Image}, Names = {"IMAGE"};
  Inputs.insert(Inputs.end(), Command.Inputs.begin(), Command.Inputs.end());
  Names.resize(Inputs.size(), Command.InputsName);
  Inputs.insert(Inputs.end(), Signer.Paths.begin(), Signer.Paths.end());
  Names.insert(Names.end(), Signer.Names.begin(), Signer.Names.end());
  RefuseStandardInputTwice(Inputs, Names);
  RefuseJsonOverOutput(Command.AsJson, Output);
  return FinishWithJsonError(Command.AsJson, Command.Name, Command.Positional, Io, [&] {
    RefuseMissingImage(Image, Output);
    RefuseOutputOverInputs(Output, Inputs);

    const FwImage::FirmwareImage Read =
        ImageToEdit(Image, Io.In, Command.AllowUnopened, Command.VariantText, Command.Capsule);
    const EditDone Done =
        Command.Edit(Read, [&](const std::string &Path) { return ReadInput(Path, Io.In); });
    WriteOutput(Output, InItsCapsule(Read, Done.Image, Io.Err), Inputs, Io.Out);
    if (Command.AsJson) {
      PrintEditJson(Image, Output, Read, Done.Image, Done.Facts, Io.Out);
    }
    for (const std::string &Line : Done.Said) {
      Io.Err << Program << ": " << Line << "\n";
    }
    return ToolSuccess;
  });
}

std::vector<FwImage::FileChoice> ParseFileNames(const std::string &Command,
                                                const std::vector<std::string> &Texts) {
  if (Texts.empty()) {
    throw UsageError(Command + " needs --file GUID|NAME, once for each file");
  }
  return ParseFileChoices("--file", Texts);
}

// Has to be called before the edit is written, as the image and the document would otherwise be
// mixed in one stream.
void RefuseJsonOverOutput(bool AsJson, const std::string &Output) {
  if (AsJson && Output == "-") {
    throw UsageError("--json writes to standard output: OUTPUT cannot be - as well");
  }
}

Bytes InItsCapsule(const FwImage::FirmwareImage &Before, const Bytes &Edited, std::ostream &Err) {
  if (!Before.Envelope) {
    return Edited;
  }
  std::vector<std::string> Notes;
  Bytes Written = EditedOrRefused(FwImage::PutBackInCapsule(*Before.Envelope, Edited, Notes));
  for (const std::string &Note : Notes) {
    Err << Program << ": " << Note << "\n";
  }
  return Written;
}

// Turns a refusal returned as a value into a thrown ToolError, the form FinishWithJsonError
// catches. The message goes out without the --help hint that UsageError adds.
Bytes EditedOrRefused(FwImage::OrError<Bytes> Result) {
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Result)) {
    throw ToolError{ToolUsageOrIoError, Refusal->Message};
  }
  return std::move(std::get<Bytes>(Result));
}

} // namespace SectionTool
