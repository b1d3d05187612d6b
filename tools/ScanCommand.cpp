// scan: every CRC32 GUIDed section in whole firmware images, with the driver's verdict on each.

#include "JsonFacts.h"
#include "ToolSupport.h"

#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "Scan.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

namespace SectionTool {

namespace {

struct ImageResult {
  std::string Path;
  std::optional<FwImage::ScanReport> Report; // nothing when the image could not be read
  std::string Error;
};

ImageResult ScanOne(const std::string &Path, std::istream &In) {
  ImageResult Result{Path, std::nullopt, {}};
  try {
    FwImage::FirmwareImage Image = FwImage::ParseImage(ReadInput(Path, In));
    FwImage::CheckCrc32SectionsWithDriver(Image.Root);
    Result.Report = FwImage::ScanTree(Image.Root);
  } catch (const ToolError &Error) {
    Result.Error = Error.Message;
  }
  return Result;
}

// Each image is read, parsed and checked on its own thread; the results keep the given order.
std::vector<ImageResult> ScanAll(const std::vector<std::string> &Paths, std::istream &In) {
  std::vector<ImageResult> Results(Paths.size());
  std::atomic<std::size_t> Next = 0;
  const auto Work = [&] {
    for (std::size_t Index = Next++; Index < Paths.size(); Index = Next++) {
      Results[Index] = ScanOne(Paths[Index], In);
    }
  };
  const std::size_t Threads =
      std::min<std::size_t>(Paths.size(), std::max(1U, std::thread::hardware_concurrency()));
  std::vector<std::jthread> Workers;
  for (std::size_t Index = 1; Index < Threads; Index++) {
    Workers.emplace_back(Work);
  }
  Work();
  return Results;
}

std::string Line(const FwImage::Place &At) {
  std::string Text;
  for (const FwImage::PlaceLink &Link : At.Chain) {
    Text += (Text.empty() ? "" : " > ") + Link.Label;
  }
  return Text.empty() ? "the image" : Text;
}

void PrintText(const ImageResult &Result, std::ostream &Out, std::ostream &Err) {
  if (!Result.Report) {
    Err << Program << ": " << Result.Error << "\n";
    return;
  }
  const FwImage::ScanReport &Report = *Result.Report;
  Out << Result.Path << ": walked " << Report.Volumes << " volumes, " << Report.Files << " files, "
      << Report.Sections << " sections; " << Report.Crc32Sections.size()
      << " CRC32 GUIDed sections, " << Report.Problems.size() << " problems\n";
  for (const FwImage::Crc32Finding &Section : Report.Crc32Sections) {
    const FwImage::Crc32Facts &Facts = Section.Facts;
    Out << "  " << FwImage::Crc32VerdictName(Facts.Verdict)
        << (Facts.Why.empty() ? "" : ": " + Facts.Why) << "\n";
    Out << "    place:          " << Line(Section.At) << "\n";
    Out << "    offset:         " << Section.At.Where().substr(3) << "\n";
    Out << "    size:           " << Facts.Size << " bytes, data offset " << Facts.DataOffset
        << (Facts.ExtendedHeader ? ", extended-size header" : "") << "\n";
    Out << "    stored crc:     " << Hex(Facts.StoredCrc, 8) << "\n";
    Out << "    computed crc:   "
        << (Facts.ComputedCrc ? Hex(*Facts.ComputedCrc, 8) : std::string("none")) << "\n";
    Out << "    authentication: "
        << (Facts.DriverExtracted
                ? Hex(Facts.AuthenticationStatus, 8) + " (" +
                      DescribeAuthenticationStatus(Facts.AuthenticationStatus) + ")"
                : std::string("none: the driver refused the section"))
        << "\n";
  }
  for (const FwImage::Finding &Problem : Report.Problems) {
    Out << "  problem " << Problem.At.Where() << ": " << Problem.What << " (in " << Line(Problem.At)
        << ")\n";
  }
  for (const FwImage::Finding &Kept : Report.NotOpened) {
    Out << "  not opened " << Kept.At.Where() << ": " << Kept.What << " (" << Line(Kept.At)
        << ")\n";
  }
}

Json LinkJson(const FwImage::PlaceLink &Link) {
  Json Object;
  Object["kind"] = FwImage::KindName(Link.Kind);
  Object["type"] = TextJson(FwImage::ElementTypeName(Link.Kind, Link.Type, Link.FileSystem));
  Object["guid"] = GuidJson(Link.Id);
  Object["guid_name"] = GuidNameJson(Link.Id);
  Object["name"] = TextJson(Link.Name);
  Object["offset"] = Link.Offset;
  Object["inside"] = SpaceJson(Link.Space);
  return Object;
}

Json PlaceJson(const FwImage::Place &At) {
  Json Object;
  Json Chain = Json::array();
  for (const FwImage::PlaceLink &Link : At.Chain) {
    Chain.push_back(LinkJson(Link));
  }
  Object["place"] = std::move(Chain);
  const std::optional<std::uint64_t> ImageOffset = At.ImageOffset();
  Object["offset"] = ImageOffset ? Json(*ImageOffset) : Json(nullptr);
  Object["inside"] = SpaceJson(At.Space);
  Object["offset_inside"] = At.Space ? Json(At.Offset) : Json(nullptr);
  return Object;
}

Json ImageJson(const ImageResult &Result) {
  Json Image;
  Image["path"] = Result.Path;
  if (!Result.Report) {
    Image["error"] = Result.Error;
    return Image;
  }
  const FwImage::ScanReport &Report = *Result.Report;
  Image["walked"] = {
      {"volumes", Report.Volumes}, {"files", Report.Files}, {"sections", Report.Sections}};
  Json Sections = Json::array();
  for (const FwImage::Crc32Finding &Section : Report.Crc32Sections) {
    Json Entry = PlaceJson(Section.At);
    AddCrc32Facts(Entry, Section.Facts);
    Sections.push_back(std::move(Entry));
  }
  Image["sections"] = std::move(Sections);
  for (const auto &[Key, List] :
       {std::pair{"problems", &Report.Problems}, std::pair{"not_opened", &Report.NotOpened}}) {
    Json Entries = Json::array();
    for (const FwImage::Finding &Item : *List) {
      Json Entry = PlaceJson(Item.At);
      Entry["what"] = Item.What;
      Entries.push_back(std::move(Entry));
    }
    Image[Key] = std::move(Entries);
  }
  Image["error"] = nullptr;
  return Image;
}

} // namespace

int Scan(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("scan", "IMAGE...");
  bool AsJson = false;
  Parser.AddFlag("--json", AsJson);
  const std::vector<std::string> Paths = Parser.Parse(Arguments);
  if (std::count(Paths.begin(), Paths.end(), "-") > 1) {
    throw UsageError("standard input can be scanned only once");
  }

  const HostBootServices Services(false);
  const std::vector<ImageResult> Results = ScanAll(Paths, Io.In);

  int Status = ToolSuccess;
  Json Document;
  Document["images"] = Json::array();
  for (const ImageResult &Result : Results) {
    if (!Result.Report) {
      Status = ToolUsageOrIoError;
    } else if (!Result.Report->Clean() && Status == ToolSuccess) {
      Status = ToolSectionRejected;
    }
    if (AsJson) {
      Document["images"].push_back(ImageJson(Result));
    } else {
      PrintText(Result, Io.Out, Io.Err);
    }
  }
  if (AsJson) {
    Io.Out << Document.dump(2) << "\n";
    for (const ImageResult &Result : Results) {
      if (!Result.Report) {
        Io.Err << Program << ": " << Result.Error << "\n";
      }
    }
  }
  return Status;
}

} // namespace SectionTool
