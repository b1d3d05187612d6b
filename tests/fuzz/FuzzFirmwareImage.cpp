// libFuzzer target: arbitrary bytes as a whole firmware image, through the parser, the driver's
// check of every CRC32 section and the scan report. Every input must end in a report; the tree
// must give the input back byte for byte; the sanitizers catch any read outside it.

#include "FirmwareImage.h"
#include "HostBootServices.h"
#include "Scan.h"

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
std::size_t Reached[Outcomes];

void ReportOutcomes() {
  bool Complete = true;
  std::fprintf(stderr, "fuzz outcomes:");
  for (int Index = 0; Index < Outcomes; Index++) {
    std::fprintf(stderr, " %s %zu%s", OutcomeNames[Index], Reached[Index],
                 Index + 1 < Outcomes ? "," : "\n");
    Complete = Complete && Reached[Index] > 0;
  }
  if (!Complete) {
    std::fprintf(stderr, "the fuzz run did not reach every outcome\n");
    std::_Exit(1);
  }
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

  Reached[VolumeFound] += Report.Volumes > 0;
  Reached[FileFound] += Report.Files > 0;
  Reached[ProblemFound] += !Report.Problems.empty();
  Reached[Decoded] += AnyDecoded(Image.Root);
  for (const FwImage::Crc32Finding &Section : Report.Crc32Sections) {
    Reached[Crc32Match] += Section.Facts.Verdict == FwImage::Crc32Verdict::Match;
    Reached[Crc32Mismatch] += Section.Facts.Verdict == FwImage::Crc32Verdict::Mismatch;
    Require(Section.Facts.DriverChecked);
  }
  return 0;
}
