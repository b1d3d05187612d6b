// SPDX-License-Identifier: MIT
// diff: what changed between two firmware images, element by element (Diff.h matches them):
// each one added, removed, moved or changed with its place, size and CRC32 verdict, and the
// elements unchanged counted. It exits as cmp does: 0 for the same bytes, 1 when they differ.

#include "JsonFacts.h"
#include "ToolSupport.h"

#include "Diff.h"
#include "HostBootServices.h"

#include <iostream>

namespace SectionTool {

namespace {

using FwImage::Change;
using FwImage::Difference;
using FwImage::DiffSide;
using FwImage::Element;

// Moves alike, one after another, from which the text tells them in one line.
constexpr std::size_t MovesInOneLine = 3;

// "at 0x90:0x80", or "from 0x90:0x80 to 0x90:0x88" where the element lies elsewhere now.
std::string PlaceText(const Difference &Entry) {
  if (Entry.Before && Entry.After && Entry.Before->At != Entry.After->At) {
    return "from " + FwImage::LocationText(Entry.Before->At) + " to " +
           FwImage::LocationText(Entry.After->At);
  }
  return "at " + FwImage::LocationText((Entry.After ? Entry.After : Entry.Before)->At);
}

// Text of a fact of the element on each side: "0x40", or "0x40 to 0x48" where it changed.
template <typename Fact> std::string BeforeAndAfter(const Difference &Entry, const Fact &Of) {
  const std::string Old = Entry.Before ? Of(*Entry.Before->Node) : "";
  const std::string New = Entry.After ? Of(*Entry.After->Node) : "";
  if (!Entry.Before || !Entry.After || Old == New) {
    return Entry.After ? New : Old;
  }
  return (Old.empty() ? "none" : Old) + " to " + (New.empty() ? "none" : New);
}

std::string VerdictOf(const Element &Node) {
  return Node.Crc32 ? VerdictText(*Node.Crc32) : "";
}

std::string DifferenceText(const Difference &Entry) {
  std::vector<std::string> Fields = {
      std::string(FwImage::ChangeName(Entry.What)) + " " + ElementText(Entry.Any()),
      PlaceText(Entry), "size " + BeforeAndAfter(Entry, [](const Element &Node) {
                          return Hex(Node.Bytes.size(), 0);
                        })};
  if (const std::string Verdict = BeforeAndAfter(Entry, VerdictOf); !Verdict.empty()) {
    Fields.push_back("crc " + Verdict);
  }
  if (Entry.Inside > 0) {
    Fields.push_back("with " + Counted(Entry.Inside, "element") + " inside");
  }
  return FieldLines(Fields, 2 * Entry.Depth);
}

// How far a moved element went, when it stayed in the same decoded bytes: the run of moves
// that one edit's layout makes (every file after one that grew) is told in one line.
std::optional<std::int64_t> Shift(const Difference &Entry) {
  if (Entry.What != Change::Moved || Entry.Before->At.size() != Entry.After->At.size() ||
      !std::equal(Entry.Before->At.begin(), Entry.Before->At.end() - 1, Entry.After->At.begin())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(Entry.After->At.back() - Entry.Before->At.back());
}

// The moves from First on that go alike: the same kind, depth and shift, one after another.
std::size_t RunOfMoves(const std::vector<Difference> &All, std::size_t First) {
  const std::optional<std::int64_t> Moved = Shift(All[First]);
  std::size_t End = First + 1;
  while (Moved && End < All.size() && Shift(All[End]) == Moved &&
         All[End].Depth == All[First].Depth && All[End].Any().Kind == All[First].Any().Kind) {
    End++;
  }
  return End - First;
}

// A run of moves alike: "moved 71 files, each 0x30 bytes later: from file ... at ... to file
// ... at ...", naming the first and the last.
std::string MovesText(const Difference *Run, std::size_t Count) {
  const std::int64_t By = *Shift(Run[0]);
  const Difference &Last = Run[Count - 1];
  const std::string Noun = FwImage::KindName(Run[0].Any().Kind);
  return FieldLines({"moved " + Counted(Count, Noun) + ", each " +
                         Hex(static_cast<std::uint64_t>(By < 0 ? -By : By), 0) + " bytes " +
                         (By < 0 ? "earlier" : "later") + ": from",
                     ElementText(Run[0].Any()), "at " + FwImage::LocationText(Run[0].After->At),
                     "to", ElementText(Last.Any()), "at " + FwImage::LocationText(Last.After->At)},
                    2 * Run[0].Depth);
}

std::string UnchangedText(const FwImage::UnchangedCounts &Counts) {
  std::vector<std::string> Parts;
  for (const auto &[Count, Noun] :
       {std::pair{Counts.Regions, "region"}, std::pair{Counts.Volumes, "volume"},
        std::pair{Counts.Files, "file"}, std::pair{Counts.Sections, "section"}}) {
    if (Count > 0 || std::string(Noun) != "region") {
      Parts.push_back(Counted(Count, Noun));
    }
  }
  std::string Text;
  for (std::size_t Index = 0; Index < Parts.size(); Index++) {
    Text += (Index == 0 ? "" : Index + 1 == Parts.size() ? " and " : ", ") + Parts[Index];
  }
  return Text;
}

Json SideJson(const std::optional<DiffSide> &Side) {
  if (!Side) {
    return nullptr;
  }
  const Element &Node = *Side->Node;
  Json Crc32 = nullptr;
  if (Node.Crc32) {
    Crc32 = Json::object();
    AddCrc32Facts(Crc32, *Node.Crc32);
  }
  return {{"at", FwImage::LocationText(Side->At)},
          {"offset", Node.Offset},
          {"inside", SpaceJson(Node.Space)},
          {"size", Node.Bytes.size()},
          {"crc32", std::move(Crc32)}};
}

Json DifferencesJson(const FwImage::ImageDifferences &Found) {
  Json List = Json::array();
  for (const Difference &Entry : Found.Differences) {
    const Element &Node = Entry.Any();
    List.push_back({{"change", FwImage::ChangeName(Entry.What)},
                    {"kind", FwImage::KindName(Node.Kind)},
                    {"type", TextJson(TypeText(Node))},
                    {"guid", GuidJson(Node.Id)},
                    {"guid_name", GuidNameJson(Node.Id)},
                    {"name", TextJson(Node.Name)},
                    {"depth", Entry.Depth},
                    {"elements_inside", Entry.Inside},
                    {"before", SideJson(Entry.Before)},
                    {"after", SideJson(Entry.After)}});
  }
  return List;
}

} // namespace

int Diff(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("diff", "IMAGE1 IMAGE2");
  bool AsJson = false;
  Parser.AddFlag("--json", AsJson);
  const std::vector<std::string> Paths = Parser.Parse(Arguments);
  if (Paths[0] == "-" && Paths[1] == "-") {
    throw UsageError("diff reads two images: only one of them can be standard input");
  }
  Json Document;
  Document["command"] = "diff";
  Document["before"] = Paths[0];
  Document["after"] = Paths[1];
  std::vector<FwImage::FirmwareImage> Images;
  try {
    for (const std::string &Path : Paths) {
      Images.push_back(ReadImage(Path, Io.In, false));
      if (!FwImage::HoldsFirmware(Images.back().Root)) {
        throw ToolError{ToolUsageOrIoError, "not a firmware image: " + Path + ": " +
                                                Images.back().Root.Problems.at(0).What};
      }
    }
  } catch (const ToolError &Error) {
    if (AsJson) {
      Document["identical"] = nullptr;
      Document["differences"] = Json::array();
      Document["unchanged"] = nullptr;
      Document["problems"] = nullptr;
      Document["error"] = Error.Message;
      Io.Out << Document.dump(2) << "\n";
    }
    throw;
  }
  const HostBootServices Services(false);
  for (FwImage::FirmwareImage &Image : Images) {
    FwImage::CheckCrc32SectionsWithDriver(Image.Root);
  }
  const FwImage::ImageDifferences Found = FwImage::DiffImages(Images[0], Images[1]);
  // What either image holds that is wrong is not a difference, but it is worth knowing.
  std::vector<std::size_t> Problems;
  for (const FwImage::FirmwareImage &Image : Images) {
    Problems.push_back(FwImage::ScanTree(Image.Root).Problems.size());
  }
  if (AsJson) {
    Document["identical"] = Found.Identical;
    Document["differences"] = DifferencesJson(Found);
    Document["unchanged"] = {{"regions", Found.Unchanged.Regions},
                             {"volumes", Found.Unchanged.Volumes},
                             {"files", Found.Unchanged.Files},
                             {"sections", Found.Unchanged.Sections}};
    Document["problems"] = {{"before", Problems[0]}, {"after", Problems[1]}};
    Document["error"] = nullptr;
    Io.Out << Document.dump(2) << "\n";
  } else {
    const std::vector<Difference> &All = Found.Differences;
    for (std::size_t Index = 0; Index < All.size();) {
      const std::size_t Run = RunOfMoves(All, Index);
      Io.Out << (Run >= MovesInOneLine ? MovesText(&All[Index], Run) : DifferenceText(All[Index]));
      Index += Run >= MovesInOneLine ? Run : 1;
    }
    std::string Summary = Found.Identical ? "identical"
                          : Found.Differences.empty()
                              ? "no element differs, only the bytes between them"
                              : Counted(Found.Differences.size(), "difference");
    Io.Out << Wrapped(Summary + "; unchanged: " + UnchangedText(Found.Unchanged), 2);
  }
  for (std::size_t Index = 0; Index < Paths.size(); Index++) {
    if (Problems[Index] > 0) {
      Io.Err << Program << ": " << Paths[Index] << " has " << Counted(Problems[Index], "problem")
             << " (scan lists them)\n";
    }
  }
  return Found.Identical ? ToolSuccess : ToolSectionRejected;
}

} // namespace SectionTool
