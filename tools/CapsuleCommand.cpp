// SPDX-License-Identifier: MIT
// capsule: an FMP capsule made around a flash image, so that a guarded, strict-deployed image is
// delivered as an update; read back before it is written.

#include "ToolSupport.h"

#include "CapsuleLayer.h"
#include "HostBootServices.h"

#include <iostream>

namespace SectionTool {

namespace {

// CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET: the capsule survives the
// reset that UpdateCapsule starts, which then processes it.
constexpr std::uint32_t DefaultFlags = 0x00050000;

// The image must scan clean: a capsule delivers what it holds to every machine that takes it.
void RefuseUnclean(const std::string &Path, FwImage::FirmwareImage &Image) {
  if (!FwImage::HoldsFirmware(Image.Root)) {
    throw ToolError{ToolUsageOrIoError, "not a firmware image: " + Image.Root.Problems.at(0).What +
                                            "; nothing written"};
  }
  if (FwImage::IsCapsule(Image)) {
    throw ToolError{ToolUsageOrIoError,
                    "'" + Path +
                        "' is a capsule already: make the capsule of its image (extract "
                        "--capsule-payload N takes it out); nothing written"};
  }
  const HostBootServices Services(false);
  FwImage::CheckCrc32SectionsWithDriver(Image.Root);
  const FwImage::ScanReport Report = FwImage::ScanTree(Image.Root);
  std::string Why;
  for (const FwImage::Crc32Finding &Section : Report.Crc32Sections) {
    if (Why.empty() && Section.Facts.Verdict != FwImage::Crc32Verdict::Match) {
      Why = std::string("a CRC32 GUIDed section ") + Section.At.Where() + " is " +
            FwImage::Crc32VerdictName(Section.Facts.Verdict);
    }
  }
  if (Why.empty() && !Report.Problems.empty()) {
    Why = Report.Problems[0].What + " " + Report.Problems[0].At.Where();
  }
  if (!Why.empty()) {
    throw ToolError{ToolUsageOrIoError, "'" + Path + "' does not scan clean (" + Why +
                                            "), and a capsule would deliver it so: scan says "
                                            "what to mend; nothing written"};
  }
}

} // namespace

int Capsule(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("capsule", "IMAGE OUTPUT");
  std::string TypeText, IndexText, VersionText, InstanceText, FlagsText, DriverPath;
  CapsuleOptions Signing;
  bool AllowUnopened = false;
  Parser.AddValue("--image-type", TypeText);
  Parser.AddValue("--index", IndexText);
  Parser.AddValue("--header-version", VersionText);
  Parser.AddValue("--hardware-instance", InstanceText);
  Parser.AddValue("--flags", FlagsText);
  Parser.AddValue("--embedded-driver", DriverPath);
  AddSigningOptions(Parser, Signing);
  Parser.AddFlag("--allow-unopened", AllowUnopened);
  const std::vector<std::string> Positional = Parser.Parse(Arguments);
  if (TypeText.empty()) {
    throw UsageError("capsule needs --image-type GUID: the FMP image type that the firmware's "
                     "FMP instance for this flash reports");
  }
  FwImage::FmpCapsuleFields Fields;
  Fields.ImageType = ParseGuid("--image-type", TypeText);
  Fields.ImageIndex =
      static_cast<std::uint8_t>(IndexText.empty() ? 1 : ParseNumber("--index", IndexText, 0xFF, 1));
  Fields.HeaderVersion =
      VersionText.empty() ? 3 : ParseNumber("--header-version", VersionText, 3, 1);
  Fields.HardwareInstance =
      InstanceText.empty() ? 0 : ParseNumber64("--hardware-instance", InstanceText);
  Fields.Flags = FlagsText.empty() ? DefaultFlags : ParseNumber("--flags", FlagsText, 0xFFFFFFFF);
  const SigningFiles Signer = SigningFilesOf(Signing);
  if (Signing.Key.empty() != Signing.Count.empty()) {
    throw UsageError("a signed payload needs --monotonic-count N, higher than that of the update "
                     "the firmware took last, and --monotonic-count is for a signed one");
  }
  std::vector<std::string> Inputs = {Positional[0]}, Names = {"IMAGE"};
  if (!DriverPath.empty()) {
    Inputs.push_back(DriverPath);
    Names.push_back("--embedded-driver FILE");
  }
  Inputs.insert(Inputs.end(), Signer.Paths.begin(), Signer.Paths.end());
  Names.insert(Names.end(), Signer.Names.begin(), Signer.Names.end());
  RefuseStandardInputTwice(Inputs, Names);
  RefuseOutputOverInputs(Positional[1], Inputs);

  FwImage::FirmwareImage Image = ReadImage(Positional[0], Io.In, AllowUnopened);
  RefuseUnclean(Positional[0], Image);
  if (!DriverPath.empty()) {
    Fields.EmbeddedDriver = ReadInput(DriverPath, Io.In);
  }
  if (!Signing.Key.empty()) {
    Fields.Key =
        FwImage::SigningKey{ReadInput(Signing.Key, Io.In), ReadInput(Signing.Certificate, Io.In)};
    Fields.MonotonicCount = ParseNumber64("--monotonic-count", Signing.Count);
  }
  const Bytes Made = EditedOrRefused(FwImage::MakeFmpCapsule(Fields, *Image.Data));
  WriteOutput(Positional[1], Made, Inputs, Io.Out);
  Io.Err << Program << ": an FMP capsule of " << Grouped(Made.size()) << " bytes, its payload "
         << Fields.ImageType.Text() << " index " << unsigned{Fields.ImageIndex}
         << (Fields.Key ? ", signed with monotonic count " + std::to_string(Fields.MonotonicCount)
                        : std::string(", not signed: firmware whose FMP requires authentication "
                                      "refuses it (--sign-key and --sign-cert sign it)"))
         << "\n";
  return ToolSuccess;
}

} // namespace SectionTool
