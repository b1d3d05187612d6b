// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary bytes as a whole firmware image, through the parser, the driver's
// check of every CRC32 section, the scan report, extraction and every edit (insert, guard,
// unguard, replace, remove). Every input must end in a report; the tree must give the input back
// byte for byte; an edit that goes through must give an image that reads back as well; the
// sanitizers catch any read outside it.

#include "CapsuleLayer.h"
#include "Edit.h"
#include "Extract.h"
#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "Locate.h"
#include "Scan.h"

#include "FuzzOutcomes.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace {

void Require(bool Condition) {
  if (!Condition) {
    __builtin_trap();
  }
}

// A run that never reached one of these says that the seeds or the mutations are too blind to
// mean anything.
enum Outcome {
  VolumeFound,
  FileFound,
  Crc32Match,
  Crc32Mismatch,
  Decoded,
  ProblemFound,
  Inserted,
  Guarded,
  Unguarded,
  Replaced,
  Removed,
  Extracted,
  CapsuleRewritten,
  Outcomes
};
constexpr const char *OutcomeNames[Outcomes] = {
    "volume",  "file",      "CRC32 match",      "CRC32 mismatch", "decoded",
    "problem", "inserted",  "guarded",          "unguarded",      "replaced",
    "removed", "extracted", "capsule rewritten"};
FuzzOutcomes::Tally<Outcomes> Seen{OutcomeNames};

void ReportOutcomes() {
  Seen.Report();
}

bool AnyDecoded(const FwImage::Element &Node) {
  if (Node.Decoded) {
    return true;
  }
  for (const FwImage::Element &Child : Node.Children) {
    if (AnyDecoded(Child)) {
      return true;
    }
  }
  return false;
}

std::uint64_t DecodedBytes(const FwImage::Element &Node) {
  std::uint64_t Total = Node.Decoded ? Node.Decoded->size() : 0;
  for (const FwImage::Element &Child : Node.Children) {
    Total += DecodedBytes(Child);
  }
  return Total;
}

const FwImage::Element *FirstFfsVolume(const FwImage::Element &Node) {
  if (Node.Kind == FwImage::ElementKind::Volume && Node.NotOpened.empty() &&
      Node.Problems.empty()) {
    return &Node;
  }
  for (const FwImage::Element &Child : Node.Children) {
    if (const FwImage::Element *Found = FirstFfsVolume(Child)) {
      return Found;
    }
  }
  return nullptr;
}

// Images that decode to much are not edited: re-encoding them would take the run.
constexpr std::uint64_t MostDecodedToReencode = 1 << 20;

// A small guarded file into the first FFS volume, the extraction said to come from elsewhere:
// the edited image must round-trip and hold the file.
void InsertInto(const FwImage::FirmwareImage &Image) {
  const FwImage::Element *Volume = FirstFfsVolume(Image.Root);
  if (Volume == nullptr || DecodedBytes(Image.Root) > MostDecodedToReencode) {
    return;
  }
  const FwImage::Guid Name = *FwImage::Guid::Parse("F0220000-0000-4000-8000-00000000F022");
  if (!FwImage::FindFiles(Image.Root, Name).empty()) {
    return;
  }
  constexpr std::uint8_t RawSection = 0x19;
  const FwImage::Bytes Payload = FwImage::MakeSection(RawSection, {}, FwImage::Bytes(40, 0x5A));
  const FwImage::Bytes Stream = FwImage::MakeSectionStream(
      {std::get<FwImage::Bytes>(FwImage::MakeCrc32Section(Payload, 0x03))});
  const FwImage::OrError<FwImage::Bytes> File =
      FwImage::MakeFile({Name, 0x02, 0x40, FwImage::FileStateFor(true)}, Stream, false);
  const FwImage::OrError<FwImage::Bytes> Edited =
      FwImage::InsertFiles(Image, *Volume->Id, {{Name, std::get<FwImage::Bytes>(File)}},
                           {.Extraction = {.Extractors = {}, .ExtractionProvided = true}})
          .Image;
  if (const FwImage::Bytes *Out = std::get_if<FwImage::Bytes>(&Edited)) {
    const FwImage::FirmwareImage Reparsed = FwImage::ParseImage(*Out);
    Require(FwImage::Rebuild(Reparsed.Root) == *Out);
    Require(!FwImage::FindFiles(Reparsed.Root, Name).empty());
    Seen.Reached[Inserted]++;
  }
}

const FwImage::Element *FirstLiveFile(const FwImage::Element &Node) {
  if (Node.Kind == FwImage::ElementKind::File && Node.Id && FwImage::IsLive(Node)) {
    return &Node;
  }
  for (const FwImage::Element &Child : Node.Children) {
    if (const FwImage::Element *Found = FirstLiveFile(Child)) {
      return Found;
    }
  }
  return nullptr;
}

// An edit that goes through must give an image that round-trips and has no problem that the
// input did not have. Whether it changed the input.
bool SoundEdit(const FwImage::OrError<FwImage::Bytes> &Result, const FwImage::Bytes &Input,
               std::size_t ProblemsBefore) {
  const FwImage::Bytes *Out = std::get_if<FwImage::Bytes>(&Result);
  if (Out == nullptr || *Out == Input) {
    return false;
  }
  FwImage::FirmwareImage Reparsed = FwImage::ParseImage(*Out);
  Require(FwImage::Rebuild(Reparsed.Root) == *Out);
  FwImage::CheckCrc32SectionsWithDriver(Reparsed.Root);
  Require(FwImage::ScanTree(Reparsed.Root).Problems.size() <= ProblemsBefore);
  return true;
}

// A new body for the file's first raw or user-interface section, at any depth, as replace
// takes it.
std::optional<std::pair<std::uint8_t, FwImage::Bytes>> NewBody(const FwImage::Element &File) {
  constexpr std::uint8_t RawSection = 0x19, UiSection = 0x15;
  if (!FwImage::FindSections(File, RawSection).empty()) {
    return std::pair{RawSection, FwImage::Bytes(24, 0xA5)};
  }
  if (!FwImage::FindSections(File, UiSection).empty()) {
    return std::pair{UiSection, FwImage::Bytes{'F', 0, 'u', 0, 'z', 0, 'z', 0, 0, 0}};
  }
  return std::nullopt;
}

// The first live file guarded (the protocol said to come from elsewhere, so that an image
// without the driver is edited too), unguarded, given a new section body and removed, and the
// body of each of its sections taken out through the driver.
void EditFirstFile(const FwImage::FirmwareImage &Image, const FwImage::Bytes &Input,
                   std::size_t Problems) {
  const FwImage::Element *File = FirstLiveFile(Image.Root);
  if (File == nullptr || DecodedBytes(Image.Root) > MostDecodedToReencode) {
    return;
  }
  for (const FwImage::Element &Section : File->Children) {
    if (Section.Kind == FwImage::ElementKind::Section) {
      const FwImage::ExtractedBody Body = FwImage::ExtractSectionBody(Image.Root, Section);
      Seen.Reached[Extracted] += Body.Body.has_value();
    }
  }
  // Every file of the name, as --all-of-name asks: a copied volume still reaches each edit.
  const FwImage::Guid Name = *File->Id;
  constexpr bool AllOfName = true;
  Seen.Reached[Guarded] += SoundEdit(
      FwImage::GuardFiles(Image, {Name},
                          {.Extractors = {}, .ExtractionProvided = true, .AllOfName = AllOfName})
          .Image,
      Input, Problems);
  Seen.Reached[Unguarded] +=
      SoundEdit(FwImage::UnguardFiles(Image, {Name}, AllOfName).Image, Input, Problems);
  if (const auto Body = NewBody(*File)) {
    Seen.Reached[Replaced] +=
        SoundEdit(FwImage::ReplaceSection(Image, Name, Body->first, Body->second, AllOfName).Image,
                  Input, Problems);
  }
  Seen.Reached[Removed] +=
      SoundEdit(FwImage::RemoveFiles(Image, {Name}, true, {}, AllOfName).Image, Input, Problems);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::atexit(ReportOutcomes);
  return 0;
}

// A capsule's image taken out and put back as it was gives the input again; put back larger, it
// is refused or reads back (PutBackInCapsule reads what it writes).
void RewriteCapsule(const FwImage::Bytes &Input) {
  FwImage::FirmwareImage Read = FwImage::ParseImage(Input);
  if (!FwImage::IsCapsule(Read)) {
    return;
  }
  FwImage::OrError<FwImage::FirmwareImage> Inner = FwImage::ImageInCapsule(std::move(Read), {});
  if (FwImage::Failed(Inner)) {
    return;
  }
  const FwImage::FirmwareImage &Image = std::get<FwImage::FirmwareImage>(Inner);
  std::vector<std::string> Notes;
  const FwImage::OrError<FwImage::Bytes> Same =
      FwImage::PutBackInCapsule(*Image.Envelope, *Image.Data, Notes);
  Require(!FwImage::Failed(Same) && std::get<FwImage::Bytes>(Same) == Input);
  FwImage::Bytes Larger = *Image.Data;
  Larger.resize(Larger.size() + 8, 0xFF);
  Seen.Reached[CapsuleRewritten] +=
      !FwImage::Failed(FwImage::PutBackInCapsule(*Image.Envelope, Larger, Notes));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Length) {
  const HostBootServices Services(false);
  const FwImage::Bytes Input(Data, Data + Length);
  FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  FwImage::CheckCrc32SectionsWithDriver(Image.Root);
  const FwImage::ScanReport Report = FwImage::ScanTree(Image.Root);
  Require(FwImage::Rebuild(Image.Root) == Input);
  InsertInto(Image);
  EditFirstFile(Image, Input, Report.Problems.size());
  RewriteCapsule(Input);

  Seen.Reached[VolumeFound] += Report.Volumes > 0;
  Seen.Reached[FileFound] += Report.Files > 0;
  Seen.Reached[ProblemFound] += !Report.Problems.empty();
  Seen.Reached[Decoded] += AnyDecoded(Image.Root);
  for (const FwImage::Crc32Finding &Section : Report.Crc32Sections) {
    Seen.Reached[Crc32Match] += Section.Facts.Verdict == FwImage::Crc32Verdict::Match;
    Seen.Reached[Crc32Mismatch] += Section.Facts.Verdict == FwImage::Crc32Verdict::Mismatch;
    Require(Section.Facts.DriverChecked);
  }
  return 0;
}
