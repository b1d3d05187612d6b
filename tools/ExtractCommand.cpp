// SPDX-License-Identifier: MIT
// extract: a file, a section's body or a volume taken out of a firmware image. Section bodies
// inside CRC32 GUIDed sections come through the driver's own routine, which says what it found.

#include "ToolSupport.h"

#include "Extract.h"
#include "HostBootServices.h"

#include "Crc32GuidedSection.h"

#include <algorithm>
#include <iostream>

namespace SectionTool {

namespace {

using FwImage::Element;

struct ExtractOptions {
  std::string File;
  std::string Section;
  bool All = false;
  std::string Volume;
  std::string VolumeAt;
  std::string Region;
  std::string Payload;
  std::string Driver;
  bool Force = false;
};

// An offset inside a decoded section says little by itself, so the space it counts in is named too
// whenever the node has one.
std::string WhereText(const Element &Node) {
  return "at " + Hex(Node.Offset, 0) + (Node.Space ? " inside " + Node.Space->Text() : "");
}

// Each CRC32 section on the way, as the driver saw it, to standard error; whether all matched.
bool ReportPassages(const std::vector<FwImage::Crc32Passage> &Through, std::ostream &Err) {
  // A body reached through no CRC32 section has an empty list, which counts as matched.
  bool AllMatched = true;
  for (const FwImage::Crc32Passage &Passage : Through) {
    Err << Program << ": through the CRC32 GUIDed section " << WhereText(*Passage.Section) << ": ";
    // A refused passage has no checksum result to show, so its authentication status is passed
    // over. The loop goes on, so the remaining passages are still reported.
    if (EFI_ERROR(Passage.Status)) {
      Err << "refused by the driver (EFI status " << Hex(Passage.Status, 0) << ")";
      if (!Passage.Section->Crc32->Why.empty()) {
        Err << ": " << Passage.Section->Crc32->Why;
      }
      Err << "\n";
      AllMatched = false;
      continue;
    }
    // Only the test-failed bit decides between match and mismatch; the description printed after
    // it covers the whole status.
    const bool Failed = (Passage.AuthenticationStatus & EFI_AUTH_STATUS_TEST_FAILED) != 0;
    AllMatched = AllMatched && !Failed;
    Err << (Failed ? "mismatch" : "match") << ", authentication status "
        << Hex(Passage.AuthenticationStatus, 8) << ": "
        << DescribeAuthenticationStatus(Passage.AuthenticationStatus) << "\n";
  }
  return AllMatched;
}

// Why part of Node could not be read, where something in it was not opened or has a problem:
// a section sought may lie there.
std::string Unread(const Element &Node) {
  // The search goes depth first and a node's own problem comes before those of its children, so
  // the first reason met is the one told. An empty result means nothing under the node was left
  // unread.
  if (!Node.Problems.empty()) {
    return Node.Problems[0].What + " at " + Hex(Node.Problems[0].Offset, 0);
  }
  if (!Node.NotOpened.empty()) {
    return Node.NotOpened + " (" + WhereText(Node) + ")";
  }
  for (const Element &Child : Node.Children) {
    if (std::string Why = Unread(Child); !Why.empty()) {
      return Why;
    }
  }
  return "";
}

// What is taken out must have been read whole: else nothing is written, unless --force asks for
// the bytes all the same, with the problem said and exit status 1.
int CheckReadWhole(const Element &Root, const Element &Node, const std::string &What,
                   const ExtractOptions &Options, std::ostream &Err) {
  // The root is passed along with the node because the trouble may lie in something around the
  // node, not just in or below it.
  const std::optional<FwImage::UnreadablePart> Part = FwImage::UnreadableIn(Root, Node);
  if (!Part) {
    return ToolSuccess;
  }
  const Element &Holder = *Part->Holder;
  std::string Why = What + " ";
  // The wording follows where the problem sits: in the node itself, in an element around it (no
  // chain leads from the node down to the holder), or in something the node contains.
  if (&Holder == &Node) {
    Why += "has a problem: ";
  } else if (FwImage::ChainTo(Node, Holder).empty()) {
    Why += "lies in " + FwImage::PlaceLabel(Holder) + " " + WhereText(Holder) +
           ", which has a problem: ";
  } else {
    Why += "holds " + FwImage::PlaceLabel(Holder) + ", which has a problem: ";
  }
  Why += Part->Found.What + " at " + Hex(Part->Found.Offset, 0) +
         (Holder.Space ? " inside " + Holder.Space->Text() : "");
  // The throw is what keeps the output untouched, so callers must call this before they write.
  // With --force the call returns a failing status instead, which the caller has to carry to its
  // own return.
  if (!Options.Force) {
    throw ToolError{ToolUsageOrIoError,
                    Why + "; nothing written (--force writes its bytes all the same)"};
  }
  Err << Program << ": warning: " << Why << "; written as it is, for --force\n";
  return ToolSectionRejected;
}

// The one live file of that name in Scope (the image, or the volume --volume or --volume-at
// chose).
const Element &OneFile(const Element &Root, const Element &Scope, const FwImage::FileChoice &Name) {
  const std::vector<const Element *> Files = FwImage::FindFiles(Scope, Name);
  if (Files.empty()) {
    const std::string Why = Unread(Scope);
    throw ToolError{ToolUsageOrIoError,
                    (&Scope == &Root ? FwImage::NoFileNamed(Root, Name)
                                     : "no file " + Name.Text() + " in volume " + Scope.Id->Text() +
                                           " " + WhereText(Scope)) +
                        (Why.empty() ? "" : " where it could be read: " + Why)};
  }
  if (std::optional<FwImage::EditError> Several =
          FwImage::SeveralOfName(Root, Name, Files, false)) {
    throw ToolError{ToolUsageOrIoError,
                    Several->Message.substr(0, Several->Message.find("): ") + 1) +
                        ": name the volume that holds the one wanted as well, with --volume-at"};
  }
  return *Files[0];
}

// The innermost file under File that holds Section: a volume-image file's sections lie in the
// files of its volume.
const Element &HoldingFile(const Element &File, const Element &Section) {
  // Starts at the file itself, which is the answer when no other file lies on the way. Each file
  // met on the chain replaces the one before, so the last one wins.
  const Element *Holder = &File;
  for (const Element *Link : FwImage::ChainTo(File, Section)) {
    if (Link->Kind == FwImage::ElementKind::File) {
      Holder = Link;
    }
  }
  return *Holder;
}

// Works in separate passes: check every chosen section, read every body, check every output path,
// and only then write. A refusal on the last section therefore leaves no output from the earlier
// ones.
int ExtractSections(const FwImage::FirmwareImage &Image, const Element &File,
                    const ExtractOptions &Options, const std::vector<std::string> &Paths,
                    const Streams &Io) {
  const std::string &Output = Paths[1];
  const std::uint8_t Type = ParseSectionType("--section", Options.Section);
  const std::vector<const Element *> Found = FwImage::FindSections(File, Type);
  if (Found.empty()) {
    const std::string Why = Unread(File);
    throw ToolError{ToolUsageOrIoError, FwImage::FileLabel(File) + " has no " +
                                            FwImage::SectionTypeName(Type) + " section" +
                                            (Why.empty() ? "" : " that could be read: " + Why)};
  }
  const HostBootServices Services(false);
  // Without --all the first section found is taken and the others are passed over silently. Found
  // is not empty here, so index 0 exists.
  const std::size_t Count = Options.All ? Found.size() : 1;
  std::vector<Bytes> Bodies;
  bool AllMatched = true;
  for (std::size_t Index = 0; Index < Count; Index++) {
    // The call stands left of && so that it runs for each section even after one has failed; the
    // other way round, later problems would go unsaid and, without --force, unrefused.
    AllMatched = CheckReadWhole(Image.Root, *Found[Index],
                                "the " + FwImage::SectionTypeName(Type) + " section " +
                                    WhereText(*Found[Index]) + " of " +
                                    FwImage::FileLabel(HoldingFile(File, *Found[Index])),
                                Options, Io.Err) == ToolSuccess &&
                 AllMatched;
  }
  for (std::size_t Index = 0; Index < Count; Index++) {
    FwImage::ExtractedBody Extracted = FwImage::ExtractSectionBody(Image.Root, *Found[Index]);
    AllMatched = ReportPassages(Extracted.Through, Io.Err) && AllMatched;
    // No body means the driver gave nothing to write. --force does not help here: it covers
    // problems in the parsed image, not a refusal by the driver.
    if (!Extracted.Body) {
      throw ToolError{ToolSectionRejected, "the " + FwImage::SectionTypeName(Type) + " section " +
                                               WhereText(*Found[Index]) +
                                               " cannot be read through the driver: nothing "
                                               "written"};
    }
    Bodies.push_back(std::move(*Extracted.Body));
  }
  // With --all and OUTPUT "out" the bodies go to out.0, out.1 and so on, in the order found;
  // otherwise the path is OUTPUT unchanged.
  const auto PathOf = [&](std::size_t Index) {
    return Options.All ? Output + "." + std::to_string(Index) : Output;
  };
  // Extract compared only the bare OUTPUT with the image. With --all, an image named fw.1 and
  // OUTPUT fw would pass that test, so the numbered paths are compared here, before fw.0 is
  // written.
  for (std::size_t Index = 0; Index < Count; Index++) {
    RefuseOutputOverInputs(PathOf(Index), {Paths[0]});
  }
  for (std::size_t Index = 0; Index < Count; Index++) {
    const std::string Path = PathOf(Index);
    WriteOutput(Path, Bodies[Index], {Paths[0]}, Io.Out);
    Io.Err << Program << ": " << (Options.All ? Path + ": " : "") << "the "
           << FwImage::SectionTypeName(Type) << " section " << WhereText(*Found[Index]) << " of "
           << FwImage::FileLabel(HoldingFile(File, *Found[Index])) << ", " << Bodies[Index].size()
           << " bytes\n";
  }
  // A checksum mismatch does not hold back the bytes: they are written and reported, and only the
  // status tells of it. A problem overridden by --force ends the same way.
  return AllMatched ? ToolSuccess : ToolSectionRejected;
}

// A region's bytes as the image holds them.
int ExtractRegion(const FwImage::FirmwareImage &Image, unsigned Number,
                  const ExtractOptions &Options, const std::vector<std::string> &Paths,
                  const Streams &Io) {
  const std::variant<const Element *, FwImage::EditError> Found =
      FwImage::FindRegion(Image.Root, Number);
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Found)) {
    throw ToolError{ToolUsageOrIoError, Refusal->Message};
  }
  const Element &Region = *std::get<const Element *>(Found);
  const std::string Label = FwImage::PlaceLabel(Region) + " at " + Hex(Region.Offset, 0);
  // Held until the end, because a forced write that succeeds must still return the failing status.
  const int Status = CheckReadWhole(Image.Root, Region, Label, Options, Io.Err);
  WriteOutput(Paths[1], Bytes(Region.Bytes.begin(), Region.Bytes.end()), {Paths[0]}, Io.Out);
  Io.Err << Program << ": " << Label << ", " << Region.Bytes.size() << " bytes\n";
  return Status;
}

// An FMP capsule's embedded driver as it stands, or a payload's update image: the flash image
// after its authentication, which scan, tree and the edits take as they are.
int ExtractCapsuleItem(const FwImage::FirmwareImage &Image, FwImage::ElementKind Kind,
                       unsigned Number, const ExtractOptions &Options,
                       const std::vector<std::string> &Paths, const Streams &Io) {
  const std::variant<const Element *, FwImage::EditError> Found =
      FwImage::FindCapsuleItem(Image.Root, Kind, Number);
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Found)) {
    throw ToolError{ToolUsageOrIoError, Refusal->Message};
  }
  const Element &Item = *std::get<const Element *>(Found);
  const std::string Label = FwImage::PlaceLabel(Item) + " at " + Hex(Item.Offset, 0);
  const int Status = CheckReadWhole(Image.Root, Item, Label, Options, Io.Err);
  if (Kind == FwImage::ElementKind::EmbeddedDriver) {
    WriteOutput(Paths[1], Bytes(Item.Bytes.begin(), Item.Bytes.end()), {Paths[0]}, Io.Out);
    Io.Err << Program << ": " << Label << ", " << Item.Bytes.size() << " bytes\n";
    return Status;
  }
  const auto Inner =
      std::find_if(Item.Children.begin(), Item.Children.end(),
                   [](const Element &It) { return It.Kind == FwImage::ElementKind::Image; });
  if (Inner == Item.Children.end()) {
    throw ToolError{ToolUsageOrIoError, Label + " holds no image that could be read" +
                                            (Item.NotOpened.empty() ? "" : ": " + Item.NotOpened) +
                                            "; nothing written"};
  }
  WriteOutput(Paths[1], Bytes(Inner->Bytes.begin(), Inner->Bytes.end()), {Paths[0]}, Io.Out);
  Io.Err << Program << ": the image of " << Label << " at " << Hex(Inner->Offset, 0) << ", "
         << Inner->Bytes.size() << " bytes\n";
  return Status;
}

} // namespace

int Extract(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("extract", "IMAGE OUTPUT");
  bool AllowUnopened = false;
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  ExtractOptions Options;
  Parser.AddValue("--file", Options.File);
  Parser.AddValue("--section", Options.Section);
  Parser.AddFlag("--all", Options.All);
  Parser.AddValue("--volume", Options.Volume);
  Parser.AddValue("--volume-at", Options.VolumeAt);
  Parser.AddValue("--region", Options.Region);
  Parser.AddValue("--capsule-payload", Options.Payload);
  Parser.AddValue("--embedded-driver", Options.Driver);
  Parser.AddFlag("--force", Options.Force);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  const bool ByVolume = !Options.Volume.empty() || !Options.VolumeAt.empty();
  const bool ByRegion = Parser.Given("--region");
  if (ByRegion && (ByVolume || !Options.File.empty())) {
    throw UsageError("--region takes the region alone: extract --region NAME|NUMBER");
  }
  const bool ByPayload = Parser.Given("--capsule-payload");
  const bool ByDriver = Parser.Given("--embedded-driver");
  if ((ByPayload || ByDriver) &&
      (ByRegion || ByVolume || !Options.File.empty() || (ByPayload && ByDriver))) {
    throw UsageError("--capsule-payload and --embedded-driver take the item alone: extract "
                     "--capsule-payload N or extract --embedded-driver N");
  }
  if (Options.File.empty() && !ByVolume && !ByRegion && !ByPayload && !ByDriver) {
    throw UsageError(
        "extract takes --file GUID|NAME, --volume GUID or --volume-at OFFSET (with --file, "
        "the volume to find the file in), --region NAME|NUMBER, --capsule-payload N "
        "or --embedded-driver N");
  }
  if (Options.File.empty() && !Options.Section.empty()) {
    throw UsageError("--section is for files: extract --file GUID|NAME --section TYPE");
  }
  const std::optional<unsigned> Region = FwImage::RegionNumber(Options.Region);
  if (ByRegion && !Region) {
    throw UsageError("--region takes descriptor, bios, me, gbe, pdr or a number from 0 to " +
                     std::to_string(FwImage::MostRegions - 1) + ", not '" + Options.Region + "'");
  }
  if (Options.All && Options.Section.empty()) {
    throw UsageError("--all needs --section TYPE: it writes every section of that type");
  }
  if (Options.All && Positional[1] == "-") {
    throw UsageError("--all writes one file a section, OUTPUT.0, OUTPUT.1, ...: OUTPUT cannot be "
                     "standard output");
  }
  const FwImage::VolumeChoice Choice =
      ByVolume ? ParseVolumeChoice("extract", Options.Volume, Options.VolumeAt)
               : FwImage::VolumeChoice(FwImage::Location());
  const FwImage::FileChoice Name = Options.File.empty() ? FwImage::FileChoice(FwImage::Guid())
                                                        : ParseFileChoice("--file", Options.File);
  RefuseMissingImage(Positional[0], Positional[1]);
  RefuseOutputOverInputs(Positional[1], {Positional[0]});

  const FwImage::FirmwareImage Image = ReadImage(Positional[0], Io.In, AllowUnopened);
  if (!FwImage::HoldsFirmware(Image.Root)) {
    throw ToolError{ToolUsageOrIoError, "not a firmware image: " + Image.Root.Problems.at(0).What +
                                            "; nothing written"};
  }
  if (ByRegion) {
    return ExtractRegion(Image, *Region, Options, Positional, Io);
  }
  if (ByPayload || ByDriver) {
    const std::string &Option = ByPayload ? "--capsule-payload" : "--embedded-driver";
    const unsigned Number =
        ParseNumber(Option, ByPayload ? Options.Payload : Options.Driver, 0xFFFF);
    return ExtractCapsuleItem(
        Image, ByPayload ? FwImage::ElementKind::Payload : FwImage::ElementKind::EmbeddedDriver,
        Number, Options, Positional, Io);
  }
  const Element *Scope = &Image.Root;
  if (ByVolume) {
    const std::variant<const Element *, FwImage::EditError> Volume =
        FwImage::ChooseVolume(Image.Root, Choice);
    if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Volume)) {
      throw ToolError{ToolUsageOrIoError, Refusal->Message};
    }
    Scope = std::get<const Element *>(Volume);
  }
  if (Options.File.empty()) {
    const Element &Chosen = *Scope;
    const int Status =
        CheckReadWhole(Image.Root, Chosen, "volume " + Chosen.Id->Text() + " " + WhereText(Chosen),
                       Options, Io.Err);
    WriteOutput(Positional[1], Bytes(Chosen.Bytes.begin(), Chosen.Bytes.end()), {Positional[0]},
                Io.Out);
    Io.Err << Program << ": volume " << Chosen.Id->Text() << " " << WhereText(Chosen) << ", "
           << Chosen.Bytes.size() << " bytes\n";
    return Status;
  }
  const Element &File = OneFile(Image.Root, *Scope, Name);
  if (!Options.Section.empty()) {
    return ExtractSections(Image, File, Options, Positional, Io);
  }
  const int Status = CheckReadWhole(
      Image.Root, File, FwImage::FileLabel(File) + " " + WhereText(File), Options, Io.Err);
  WriteOutput(Positional[1], Bytes(File.Bytes.begin(), File.Bytes.end()), {Positional[0]}, Io.Out);
  Io.Err << Program << ": " << FwImage::FileLabel(File) << " " << WhereText(File) << ", "
         << File.Bytes.size() << " bytes\n";
  return Status;
}

} // namespace SectionTool
