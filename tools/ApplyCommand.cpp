// SPDX-License-Identifier: MIT
// apply: a plan of edits (insert, guard, unguard, remove, replace) done in order on one image in
// one pass, and one output written: each step as its own command does it, on the image as the
// steps before it left it, and each encoded section that holds a change encoded once.

#include "EditReport.h"

#include "CapsuleLayer.h"

#include "OnePass.h"

#include <algorithm>
#include <map>

namespace SectionTool {

namespace {

using EditParser = EditCommand (*)(const std::vector<std::string> &, EditArguments);

constexpr std::pair<const char *, EditParser> Edits[] = {{"insert", ParseInsert},
                                                         {"guard", ParseGuard},
                                                         {"unguard", ParseUnguard},
                                                         {"remove", ParseRemove},
                                                         {"replace", ParseReplace}};

// A step of the plan, parsed by its command's own parser.
struct PlanStep {
  std::string Label; // "step 2 (guard)"
  EditCommand Command;
  std::optional<FwImage::StandardCompressionVariant> Variant;
};

ToolError InStep(const std::string &Label, const ToolError &Error) {
  return {Error.Status, Label + ": " + Error.Message};
}

ToolError BadPlan(const std::string &Path, const std::string &Why) {
  return UsageError("plan '" + Path + "': " + Why);
}

PlanStep ParseStep(const std::string &Path, std::size_t Number, const Json &Step) {
  const std::string Where = "step " + std::to_string(Number);
  if (!Step.is_object() || !Step.contains("command") || !Step["command"].is_string() ||
      !Step.contains("arguments") || !Step["arguments"].is_array() || Step.size() != 2) {
    throw BadPlan(Path, Where + " is not {\"command\": NAME, \"arguments\": [...]}");
  }
  const std::string Name = Step["command"].get<std::string>();
  const auto Found = std::find_if(std::begin(Edits), std::end(Edits),
                                  [&](const auto &Edit) { return Name == Edit.first; });
  if (Found == std::end(Edits)) {
    throw BadPlan(Path, Where + "'s command '" + Name +
                            "' is none of insert, guard, unguard, remove and replace");
  }
  std::vector<std::string> Arguments;
  for (const Json &Argument : Step["arguments"]) {
    if (!Argument.is_string()) {
      throw BadPlan(Path, Where + "'s arguments are not all strings");
    }
    Arguments.push_back(Argument.get<std::string>());
  }
  const std::string Label = Where + " (" + Name + ")";
  try {
    PlanStep Parsed{Label, Found->second(Arguments, EditArguments::PlanStep), std::nullopt};
    if (Parsed.Command.AsJson) {
      throw UsageError("--json is apply's own: it reports every step");
    }
    Parsed.Variant = ParseCompressionVariant(Parsed.Command.VariantText);
    return Parsed;
  } catch (const ToolError &Error) {
    throw InStep(Label, Error);
  }
}

std::vector<PlanStep> ReadPlan(const std::string &Path, const Bytes &Text) {
  const Json Plan = Json::parse(Text.begin(), Text.end(), nullptr, false);
  if (Plan.is_discarded()) {
    throw BadPlan(Path, "not JSON");
  }
  if (!Plan.is_array()) {
    throw BadPlan(Path, "not an array of steps");
  }
  std::vector<PlanStep> Steps;
  for (const Json &Step : Plan) {
    Steps.push_back(ParseStep(Path, Steps.size() + 1, Step));
  }
  return Steps;
}

// Each section encoded anew, once: where it lay and its sizes when a step first changed it,
// what it is in the output.
Json EncodedJson(const FwImage::OnePass &Pass, const std::vector<FwImage::EncodedAnew> &Encoded) {
  Json List = Json::array();
  for (const FwImage::EncodedAnew &Each : Encoded) {
    const FwImage::EncodingOrigin &Origin = *Pass.OriginOf(*Each.Section);
    List.push_back({{"at", Origin.At},
                    {"offset", Origin.Offset},
                    {"inside", SpaceJson(Origin.Space)},
                    {"encoding", FwImage::EncodingName(
                                     Each.Section->Encoding.value_or(FwImage::Encoding::Lzma))},
                    {"compression_variant",
                     Each.Variant ? Json(FwImage::VariantName(Each.Variant)) : Json(nullptr)},
                    {"encoded_anew", true},
                    {"size_before", Origin.Size},
                    {"size_after", Each.Size},
                    {"decoded_size_before", Origin.DecodedSize},
                    {"decoded_size_after", Each.DecodedSize}});
  }
  return List;
}

// A step's document: what its own command's --json says but for the image, the output and the
// sections encoded anew, which the plan's document gives once.
Json StepJson(const PlanStep &Step, const FwImage::FirmwareImage &Before, const Bytes &After,
              const EditFacts &Facts) {
  Json Document = EditJson("", "", Before, FwImage::ParseImage(After), Facts);
  for (const char *Member : {"image", "output", "lzma_sections"}) {
    Document.erase(Member);
  }
  Document["step"] = Step.Label;
  return Document;
}

} // namespace

int Apply(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("apply", "PLAN IMAGE OUTPUT");
  bool AsJson = false;
  Parser.AddFlag("--json", AsJson);
  CapsuleOptions Capsule;
  AddCapsuleOptions(Parser, Capsule);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  const std::string &PlanPath = Positional[0], &ImagePath = Positional[1],
                    &OutputPath = Positional[2];
  RefuseJsonOverOutput(AsJson, OutputPath);
  Json Steps = Json::array();
  Json Document = {
      {"command", "apply"}, {"plan", PlanPath}, {"image", ImagePath}, {"output", OutputPath}};
  try {
    const std::vector<PlanStep> Plan = ReadPlan(PlanPath, ReadInput(PlanPath, Io.In));
    std::vector<std::string> Inputs = {PlanPath, ImagePath}, Names = {"PLAN", "IMAGE"};
    for (const PlanStep &Step : Plan) {
      Inputs.insert(Inputs.end(), Step.Command.Inputs.begin(), Step.Command.Inputs.end());
      Names.resize(Inputs.size(), "a file of " + Step.Label);
    }
    const std::size_t StepFilesEnd = Inputs.size();
    // The key and certificate that sign a capsule's payload anew, read where it is put back.
    const SigningFiles Signer = SigningFilesOf(Capsule);
    Inputs.insert(Inputs.end(), Signer.Paths.begin(), Signer.Paths.end());
    Names.insert(Names.end(), Signer.Names.begin(), Signer.Names.end());
    RefuseStandardInputTwice(Inputs, Names);
    RefuseMissingImage(ImagePath, OutputPath);
    RefuseOutputOverInputs(OutputPath, Inputs);
    // Every file a step reads is read first: one that cannot be costs no edit.
    std::map<std::string, Bytes> Files;
    for (auto Path = Inputs.begin() + 2; Path != Inputs.begin() + StepFilesEnd; ++Path) {
      if (!Files.count(*Path)) {
        Files[*Path] = ReadInput(*Path, Io.In);
      }
    }
    const InputReader Read = [&](const std::string &Path) { return Files.at(Path); };

    FwImage::OnePass Pass;
    FwImage::FirmwareImage Image = Pass.Read(ReadInput(ImagePath, Io.In));
    // A capsule: the plan edits the image of its payload, which goes back in it at the end.
    std::shared_ptr<const FwImage::CapsuleEnvelope> Envelope;
    if (FwImage::IsCapsule(Image)) {
      FwImage::FirmwareImage Inner = InCapsule(ImagePath, std::move(Image), Capsule, false, Io.In);
      Envelope = Inner.Envelope;
      Image = Pass.Read(Bytes(Inner.Data->begin(), Inner.Data->end()));
    } else {
      InCapsule(ImagePath, FwImage::FirmwareImage(), Capsule, false, Io.In);
    }
    std::vector<std::string> Said;
    for (const PlanStep &Step : Plan) {
      if (Step.Command.AllowUnopened) {
        FwImage::AcceptUnopened(Image.Root);
      }
      Image.EitherVariantWrittenAs = Step.Variant;
      EditDone Done;
      try {
        Done = Step.Command.Edit(Image, Read);
      } catch (const ToolError &Error) {
        throw InStep(Step.Label, Error);
      }
      for (const std::string &Line : Done.Said) {
        Said.push_back(Step.Label + ": " + Line);
      }
      if (AsJson) {
        Steps.push_back(StepJson(Step, Image, Done.Image, Done.Facts));
      }
      Image = FwImage::FirmwareImage();
      Image = Pass.Read(std::move(Done.Image));
    }
    FwImage::OnePass::Output Output = Pass.Finish(Image);
    if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Output.Image)) {
      throw ToolError{ToolUsageOrIoError,
                      "the output, its changed sections encoded anew: " + Refusal->Message};
    }
    FwImage::FirmwareImage Wrapped;
    Wrapped.Envelope = Envelope;
    WriteOutput(OutputPath, InItsCapsule(Wrapped, std::get<Bytes>(Output.Image), Io.Err), Inputs,
                Io.Out);
    if (AsJson) {
      Document["steps"] = std::move(Steps);
      Document["lzma_sections"] = EncodedJson(Pass, Output.Encoded);
      Document["error"] = nullptr;
      Io.Out << Document.dump(2) << "\n";
    }
    for (const std::string &Line : Said) {
      Io.Err << Program << ": " << Line << "\n";
    }
    Io.Err << Program << ": applied " << Counted(Plan.size(), "step") << " in one pass, "
           << Counted(Output.Encoded.size(), "section") << " encoded anew\n";
    return ToolSuccess;
  } catch (const ToolError &Error) {
    if (AsJson) {
      Document["steps"] = Json::array();
      Document["lzma_sections"] = Json::array();
      Document["error"] = Error.Message;
      Io.Out << Document.dump(2) << "\n";
    }
    throw;
  }
}

} // namespace SectionTool
