// SPDX-License-Identifier: MIT
// unguard: the inverse of guard, in place: the sections leave the CRC32 section, and the
// dependency expression is what it was before.

#include "EditReport.h"

#include "Scan.h"

#include <iostream>

namespace SectionTool {

int Unguard(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("unguard", "IMAGE OUTPUT");
  bool AllowUnopened = false;
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  std::vector<std::string> FileTexts;
  bool AsJson = false;
  bool AllOfName = false;
  Parser.AddValues("--file", FileTexts);
  Parser.AddFlag("--all-of-name", AllOfName);
  Parser.AddFlag("--json", AsJson);
  std::string VariantText;
  AddCompressionVariant(Parser, VariantText);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  const std::vector<FwImage::FileChoice> Files = ParseFileNames("unguard", FileTexts);
  RefuseJsonOverOutput(AsJson, Positional[1]);
  return FinishWithJsonError(AsJson, "unguard", Positional, Io, [&] {
    RefuseMissingImage(Positional[0], Positional[1]);
    RefuseOutputOverInputs(Positional[1], {Positional[0]});

    const FwImage::FirmwareImage Image =
        ImageToEdit(Positional[0], Io.In, AllowUnopened, VariantText);
    FwImage::FileEdit Edit = FwImage::UnguardFiles(Image, Files, AllOfName);
    const std::size_t Changed = Edit.Changed.size();
    std::size_t Guards = 0;
    for (const FwImage::Element *File : Edit.Changed) {
      Guards += FwImage::GuardsOf(*File).size();
    }
    FinishFileEdit(std::move(Edit), Image, {"unguard", "unguarded", Files, {}, {}, {}}, Positional,
                   AsJson, Io);
    Io.Err << Program << ": unguarded " << Counted(Changed, "file") << " ("
           << Counted(Guards, "CRC32 GUIDed section") << " taken off)\n";
    return ToolSuccess;
  });
}

} // namespace SectionTool
