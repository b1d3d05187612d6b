// SPDX-License-Identifier: MIT
// scan: every CRC32 GUIDed section in whole firmware images, with the driver's verdict on each.

#include "JsonFacts.h"
#include "ToolSupport.h"

#include "CapsuleSignature.h"
#include "ExtractionProviders.h"
#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "Locate.h"
#include "Scan.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <new>
#include <thread>

namespace SectionTool {

namespace {

// Report decides the outcome: readers of this struct look at Error only when Report is empty.
struct ImageResult {
  std::string Path;
  std::optional<FwImage::ScanReport> Report; // nothing when the image could not be read
  std::string Error;
};

// Images scanned at the same time at most: each holds its bytes and its decoded sections
// until its report is taken, so the memory of a scan grows with this and not with the images.
constexpr std::uint32_t MostJobs = 256;

// One instance is shared by all the workers through a const reference, so it must be complete
// before ScanAll starts.
struct ScanOptions {
  FwImage::FileFilter Filter;
  bool AllowUnopened = false;
  std::optional<FwImage::TrustedCertificates> Trust; // --trust: the signatures are checked
};

// What a signature that was not checked says: why, or that nothing was trusted to check it.
void SayWhyNotChecked(FwImage::ScanReport &Report) {
  for (FwImage::SignatureFinding &Signature : Report.Signatures) {
    // A reason that is already there is kept; only an empty one is filled in, so a more exact
    // cause is not overwritten.
    if (Signature.Verdict == FwImage::SignatureVerdict::NotChecked && Signature.Why.empty()) {
      Signature.Why = "no trusted certificate was given (--trust CERT)";
    }
  }
}

// The certificates of --trust CERT, read as any input is.
FwImage::TrustedCertificates ReadTrust(const std::string &Path, std::istream &In) {
  const Bytes File = ReadInput(Path, In);
  // Holds either the certificates or the text that says why the file cannot be used.
  std::variant<FwImage::TrustedCertificates, std::string> Read =
      FwImage::ReadTrustedCertificates(File);
  if (const std::string *Why = std::get_if<std::string>(&Read)) {
    throw ToolError{ToolUsageOrIoError, "cannot use --trust '" + Path + "': " + *Why};
  }
  return std::move(std::get<FwImage::TrustedCertificates>(Read));
}

// Scans one image from reading to report. A ToolError or a lack of memory comes back as text in
// Error, because an exception that left a worker thread would end the whole program and lose the
// other images' results.
ImageResult ScanOne(const std::string &Path, std::istream &In, const ScanOptions &Options) {
  ImageResult Result{Path, std::nullopt, {}};
  try {
    FwImage::FirmwareImage Image = ReadImage(Path, In, Options.AllowUnopened);
    // This check and the signature check return nothing that is used here: they work on the tree
    // itself, so both must run before ScanTree draws the report from it.
    FwImage::CheckCrc32SectionsWithDriver(Image.Root);
    if (Options.Trust) {
      FwImage::CheckCapsuleSignatures(Image.Root, *Options.Trust);
    }
    Result.Report = FwImage::ScanTree(Image.Root, Options.Filter);
    SayWhyNotChecked(*Result.Report);
    // The note on several extraction drivers is given for an unfiltered scan, or when a name in
    // the filter finds such a driver. A filter without names gives false, as any_of over an empty
    // list does.
    const bool SelectsDriver =
        !Options.Filter.Active() ||
        std::any_of(Options.Filter.Names.begin(), Options.Filter.Names.end(),
                    [&](const FwImage::FileChoice &Name) {
                      const std::vector<const FwImage::Element *> Files =
                          FwImage::FindFiles(Image.Root, Name);
                      return std::any_of(Files.begin(), Files.end(), [](const auto *File) {
                        return FwImage::IsExtractionDriver(*File->Id);
                      });
                    });
    if (std::optional<std::string> Several = FwImage::SeveralExtractionDrivers(Image.Root);
        Several && SelectsDriver) {
      // The note concerns the image as a whole, so its place is left empty; PrintText then prints
      // it without an offset.
      Result.Report->Notes.push_back({{}, *Several});
    }
    for (const FwImage::UnopenedGuardedFile &Unopened : FwImage::UnopenedGuardedFiles(Image.Root)) {
      const std::vector<const FwImage::Element *> Chain =
          FwImage::ChainTo(Image.Root, *Unopened.File);
      // With a filter, an unopened file is still noted when it holds a selected file, or when any
      // element on the chain leading to it is selected. Otherwise a filtered scan could say
      // nothing about content it was asked for but could not look into.
      const bool Reported =
          !Options.Filter.Active() || FwImage::HoldsSelectedFile(*Unopened.File, Options.Filter) ||
          std::any_of(Chain.begin(), Chain.end(), [&](const FwImage::Element *Holder) {
            return Options.Filter.Selects(*Holder);
          });
      if (Reported) {
        Result.Report->Notes.push_back({FwImage::PlaceOfChain(Chain), Unopened.Why});
      }
    }
  } catch (const ToolError &Error) {
    Result.Error = Error.Message;
  } catch (const std::bad_alloc &) {
    // On a thread of its own: the other images are still scanned and reported.
    Result = {Path, std::nullopt, "cannot scan '" + Path + "': " + OutOfMemory};
  }
  return Result;
}

// Jobs threads each take the next image and read, parse and check it; the results keep the
// given order.
std::vector<ImageResult> ScanAll(const std::vector<std::string> &Paths, std::istream &In,
                                 const ScanOptions &Options, std::uint32_t Jobs) {
  // Sized up front so that each path has its own slot: a worker writes by index, and the order
  // stays that of Paths whichever image finishes first.
  std::vector<ImageResult> Results(Paths.size());
  std::atomic<std::size_t> Next = 0;
  const auto Work = [&] {
    // The atomic increment gives each index to one worker. With 3 images and 2 threads, 0, 1 and 2
    // are scanned, then 3 and 4 are drawn and end the two loops.
    for (std::size_t Index = Next++; Index < Paths.size(); Index = Next++) {
      Results[Index] = ScanOne(Paths[Index], In, Options);
    }
  };
  // More threads than images would find nothing to do: 2 images with 8 jobs make 2.
  const std::size_t Threads = std::min<std::size_t>(Paths.size(), Jobs);
  std::vector<std::jthread> Workers;
  // Starts at 1 because the calling thread does a share itself through Work() below; with one job
  // no thread is started.
  for (std::size_t Index = 1; Index < Threads; Index++) {
    Workers.emplace_back(Work);
  }
  Work();
  return Results;
}

// Joins the labels in chain order with " > ", which PrintText also passes to Wrapped as the place
// to break. An empty chain stands for the image itself.
std::string Line(const FwImage::Place &At) {
  std::string Text;
  for (const FwImage::PlaceLink &Link : At.Chain) {
    Text += (Text.empty() ? "" : " > ") + Link.Label;
  }
  return Text.empty() ? "the image" : Text;
}

// Every line at most LineWidth characters where its words allow: the place chains of deep
// sections run to several lines, each continuation indented under the first.
void PrintText(const ImageResult &Result, std::ostream &Out, std::ostream &Err) {
  // A failed image writes to Err alone, so Out carries only results.
  if (!Result.Report) {
    Err << Program << ": " << Result.Error << "\n";
    return;
  }
  const FwImage::ScanReport &Report = *Result.Report;
  // A long path puts the findings on a line of their own.
  const std::string Walked = Result.Path + ": walked " + Counted(Report.Volumes, "volume") + ", " +
                             Counted(Report.Files, "file") + ", " +
                             Counted(Report.Sections, "section") + ";";
  const std::string Found =
      Counted(Report.Crc32Sections.size(), "CRC32 GUIDed section") + ", " +
      Counted(Report.Problems.size(), "problem") +
      (Report.Accepted.empty() ? "" : ", " + std::to_string(Report.Accepted.size()) + " accepted") +
      (Report.SelectedFiles ? " in " + Counted(*Report.SelectedFiles, "selected file") : "");
  // The added 1 is the space between the two halves; when they do not fit together, the second
  // goes on a new line indented by two.
  Out << Walked << (Walked.size() + 1 + Found.size() > LineWidth ? "\n  " : " ") << Found << "\n";
  // An unset count does not compare equal to 0, so this line appears only when files were counted
  // and none was selected.
  if (Report.SelectedFiles == 0U) {
    Out << "  no file is of the type and name asked for\n";
  }
  constexpr std::size_t FieldIndent = 20; // "    authentication: "
  for (const FwImage::Crc32Finding &Section : Report.Crc32Sections) {
    const FwImage::Crc32Facts &Facts = Section.Facts;
    const std::string Why = VerdictWhy(Facts);
    Out << Wrapped("  " + VerdictText(Facts) + (Why.empty() ? "" : ": " + Why), 4);
    // Breaking only after " > " keeps a label that contains spaces in one piece.
    Out << Wrapped("    place:          " + Line(Section.At), FieldIndent, " > ");
    // Cuts off the first three characters of Where(), whose full text is worded for use inside a
    // sentence, as in the problem lines below. If that wording changes, this 3 must change with
    // it, here and for the signatures.
    Out << Wrapped("    offset:         " + Section.At.Where().substr(3), FieldIndent);
    Out << "    size:           " << Facts.Size << " bytes, data offset " << Facts.DataOffset
        << (Facts.ExtendedHeader ? ", extended-size header" : "") << "\n";
    Out << "    stored crc:     " << Hex(Facts.StoredCrc, 8) << "\n";
    Out << "    computed crc:   "
        << (Facts.ComputedCrc ? Hex(*Facts.ComputedCrc, 8) : std::string("none")) << "\n";
    // The status is shown only when the driver extracted the section; after a refusal there is
    // none to describe.
    Out << "    authentication: "
        << (Facts.DriverExtracted
                ? Hex(Facts.AuthenticationStatus, 8) + " (" +
                      DescribeAuthenticationStatus(Facts.AuthenticationStatus) + ")"
                : std::string("none: the driver refused the section"))
        << "\n";
  }
  for (const FwImage::SignatureFinding &Signature : Report.Signatures) {
    Out << Wrapped("  signature " + std::string(FwImage::SignatureVerdictName(Signature.Verdict)) +
                       (Signature.Why.empty() ? "" : ": " + Signature.Why),
                   4);
    Out << Wrapped("    place:          " + Line(Signature.At), FieldIndent, " > ");
    Out << Wrapped("    offset:         " + Signature.At.Where().substr(3), FieldIndent);
    Out << "    count:          " << Signature.MonotonicCount << " (MonotonicCount)\n";
    Out << "    certificate:    PKCS7, " << Grouped(Signature.CertificateSize) << " bytes\n";
  }
  for (const FwImage::Finding &Problem : Report.Problems) {
    Out << Wrapped("  problem " + Problem.At.Where() + ": " + Problem.What + " (in " +
                       Line(Problem.At) + ")",
                   4);
  }
  for (const FwImage::Finding &Accepted : Report.Accepted) {
    Out << Wrapped("  accepted " + Accepted.At.Where() + ": " + Accepted.What + " (in " +
                       Line(Accepted.At) + ")",
                   4);
  }
  for (const FwImage::Finding &Kept : Report.NotOpened) {
    Out << Wrapped(
        "  not opened " + Kept.At.Where() + ": " + Kept.What + " (" + Line(Kept.At) + ")", 4);
  }
  for (const FwImage::Finding &Note : Report.Notes) {
    Out << Wrapped(Note.At.Chain.empty() ? "  note: " + Note.What
                                         : "  note " + Note.At.Where() + ": " + Note.What + " (" +
                                               Line(Note.At) + ")",
                   4);
  }
}

// The offset has a meaning only together with "inside", since each link carries its own space and
// links of one chain may count from different starts.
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

// An element that lies directly in the image has null for both "inside" and "offset_inside"; one
// in decoded bytes has both set. "offset" is null when no image offset can be given.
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

// A failed image has only "path" and "error". For a scanned one "error" is present and null, so a
// program can test that one key in either case.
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
  // Null means that no count was made, which differs from 0, a filter that selected nothing.
  Image["selected_files"] = Report.SelectedFiles ? Json(*Report.SelectedFiles) : Json(nullptr);
  Json Sections = Json::array();
  for (const FwImage::Crc32Finding &Section : Report.Crc32Sections) {
    Json Entry = PlaceJson(Section.At);
    // Adds to the object that PlaceJson began, so place and facts lie side by side in one entry.
    AddCrc32Facts(Entry, Section.Facts);
    Sections.push_back(std::move(Entry));
  }
  Image["sections"] = std::move(Sections);
  Json Signatures = Json::array();
  for (const FwImage::SignatureFinding &Signature : Report.Signatures) {
    Json Entry = PlaceJson(Signature.At);
    Entry["monotonic_count"] = Signature.MonotonicCount;
    Entry["certificate_size"] = Signature.CertificateSize;
    Entry["signature"] = FwImage::SignatureVerdictName(Signature.Verdict);
    Entry["why"] = TextJson(Signature.Why);
    Signatures.push_back(std::move(Entry));
  }
  Image["signatures"] = std::move(Signatures);
  // The four lists hold the same kind of finding and get the same shape. They are paired by
  // pointer so that no list is copied.
  for (const auto &[Key, List] :
       {std::pair{"problems", &Report.Problems}, std::pair{"accepted", &Report.Accepted},
        std::pair{"not_opened", &Report.NotOpened}, std::pair{"notes", &Report.Notes}}) {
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

// Settles all options first, then scans every image, and prints only afterwards, from this one
// thread, so the output of different images cannot mix.
int Scan(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("scan", "IMAGE...");
  bool AsJson = false;
  std::string JobsText, TypeText;
  std::vector<std::string> FileTexts;
  Parser.AddFlag("--json", AsJson);
  Parser.AddValue("--jobs", JobsText);
  Parser.AddValues("--file", FileTexts);
  Parser.AddValue("--type", TypeText);
  ScanOptions Options;
  Parser.AddFlag("--allow-unopened", Options.AllowUnopened);
  std::string TrustPath;
  Parser.AddValue("--trust", TrustPath);
  const std::vector<std::string> Paths = Parser.Parse(Arguments);
  if (Parser.Given("--trust")) {
    if (TrustPath == "-" && std::count(Paths.begin(), Paths.end(), "-") > 0) {
      throw UsageError("standard input can be read only once: --trust - and IMAGE - both ask it");
    }
    // Read once, before any worker starts: an unusable certificate file ends the command instead
    // of failing for each image.
    Options.Trust = ReadTrust(TrustPath, Io.In);
  }
  // The workers share one input stream, so at most one image may come from it.
  if (std::count(Paths.begin(), Paths.end(), "-") > 1) {
    throw UsageError("standard input can be scanned only once");
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound: 0 becomes
  // 1, 8 stays 8 and 512 becomes 256.
  std::uint32_t Jobs = std::clamp(std::thread::hardware_concurrency(), 1U, MostJobs);
  if (!JobsText.empty()) {
    Jobs = ParseNumber("--jobs", JobsText, MostJobs, 1);
  }
  Options.Filter = ParseFileFilter(FileTexts, TypeText);

  const HostBootServices Services(false);
  const std::vector<ImageResult> Results = ScanAll(Paths, Io.In, Options, Jobs);

  int Status = ToolSuccess;
  Json Document;
  Document["images"] = Json::array();
  for (const ImageResult &Result : Results) {
    // An unreadable image outranks a rejected section whatever the order. For rejected,
    // unreadable, rejected, the status goes to ToolSectionRejected, then to ToolUsageOrIoError,
    // and stays there because the second branch acts only on ToolSuccess.
    if (!Result.Report) {
      Status = ToolUsageOrIoError;
    } else if (!Result.Report->Clean() && Status == ToolSuccess) {
      Status = ToolSectionRejected;
    }
    if (AsJson) {
      // Collected rather than printed at once, so that the output is a single JSON document.
      Document["images"].push_back(ImageJson(Result));
    } else {
      PrintText(Result, Io.Out, Io.Err);
    }
  }
  if (AsJson) {
    Io.Out << Document.dump(2) << "\n";
    // The errors are in the document already; they are repeated on Err so that a user who sends
    // Out to a file still sees them.
    for (const ImageResult &Result : Results) {
      if (!Result.Report) {
        Io.Err << Program << ": " << Result.Error << "\n";
      }
    }
  }
  return Status;
}

} // namespace SectionTool
