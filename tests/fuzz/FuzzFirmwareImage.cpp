// libFuzzer target: arbitrary bytes as a whole firmware image, through the parser, the driver's
// check of every CRC32 section and the scan report. Every input must end in a report; the tree
// must give the input back byte for byte; the sanitizers catch any read outside it.

#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "Scan.h"

#include "FuzzOutcomes.h"

#include <cstdio>
#include <cstdlib>

namespace {

void Require(bool Condition) {
  if (!Condition) {
    __builtin_trap();
  }
}

// A run that never reached one of these says that the seeds or the mutations are too blind to
// mean anything.
enum Outcome { VolumeFound, FileFound, Crc32Match, Crc32Mismatch, Decoded, ProblemFound, Outcomes };
constexpr const char *OutcomeNames[Outcomes] = {"volume",         "file",    "CRC32 match",
                                                "CRC32 mismatch", "decoded", "problem"};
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::atexit(ReportOutcomes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Length) {
  const HostBootServices Services(false);
  const FwImage::Bytes Input(Data, Data + Length);
  FwImage::FirmwareImage Image = FwImage::ParseImage(Input);
  FwImage::CheckCrc32SectionsWithDriver(Image.Root);
  const FwImage::ScanReport Report = FwImage::ScanTree(Image.Root);
  Require(FwImage::Rebuild(Image.Root) == Input);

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
