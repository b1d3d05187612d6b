// SPDX-License-Identifier: MIT
// The helpers that the edit tests share (EditFixture.h).

#include "EditFixture.h"
#include "ParseAndScan.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Crc32Tests {

FwImage::Guid G(const ib::GuidBytes &Id) {
  return FwImage::Guid::FromBytes(Id.data());
}

ib::Bytes Sections(std::uint8_t Seed, std::size_t Length) {
  return ib::Stream({ib::Section(ib::Raw, ib::Pattern(Length, Seed)), ib::UiSection("Edited")});
}

ib::Bytes FileOf(const ib::GuidBytes &Name, const ib::Bytes &Data, std::uint8_t Type) {
  return ib::File({.Name = Name, .Type = Type}, Data);
}

// The PE32 section holds 300 patterned bytes, not a real PE image, so this file suits tests that
// do not need its code to be read.
ib::Bytes ExtractionDriverFile(const ib::GuidBytes &Name, std::uint8_t Type) {
  return FileOf(Name, ib::Stream({ib::Section(ib::Pe32, ib::Pattern(300, 9))}), Type);
}

// For bytes known to form a valid file: std::get throws if ReadFfsFile returns an error.
FwImage::FfsFile Ffs(const ib::Bytes &File) {
  return std::get<FwImage::FfsFile>(FwImage::ReadFfsFile(File));
}

// Parses and scans the edited bytes afresh, so an edit passes only if its output reads back with
// no problem and every CRC32 section found matches. Failures are recorded without stopping the
// test. After a refusal the caller gets an empty Edited and carries on with it.
Edited Expect(const FwImage::OrError<ib::Bytes> &Result) {
  if (const FwImage::EditError *Refusal = std::get_if<FwImage::EditError>(&Result)) {
    ADD_FAILURE() << "refused: " << Refusal->Message;
    return {};
  }
  Parsed Read = ParseAndScan(std::get<ib::Bytes>(Result));
  Edited Out{std::get<ib::Bytes>(Result), std::move(Read.Image), std::move(Read.Report)};
  for (const FwImage::Finding &Problem : Out.Report.Problems) {
    ADD_FAILURE() << Problem.What << " " << Problem.At.Where();
  }
  for (const FwImage::Crc32Finding &Section : Out.Report.Crc32Sections) {
    EXPECT_EQ(Section.Facts.Verdict, FwImage::Crc32Verdict::Match) << Section.At.Where();
  }
  return Out;
}

std::string Refusal(const FwImage::OrError<ib::Bytes> &Result) {
  const FwImage::EditError *Error = std::get_if<FwImage::EditError>(&Result);
  // An edit that was made gives this placeholder, so a comparison with an expected message fails
  // with readable text.
  return Error != nullptr ? Error->Message : "(not refused)";
}

const Element *FileNamed(const Element &Node, const ib::GuidBytes &Name) {
  const std::vector<const Element *> Found = FwImage::FindFiles(Node, G(Name));
  // Null both when no file has the name and when several do, so a duplicate is never silently
  // resolved to the first one.
  return Found.size() == 1 ? Found[0] : nullptr;
}

// From + Length must not exceed the size of Data; the range is not checked.
ib::Bytes Slice(const ib::Bytes &Data, std::size_t From, std::size_t Length) {
  return ib::Bytes(Data.begin() + From, Data.begin() + From + Length);
}

ib::Bytes Pe32Of(std::uint16_t Machine) {
  return ib::Section(ib::Pe32, ib::PeImage(Machine));
}

// 17 bytes: the opcode, then the GUID. There is no END, so the caller must append one to complete
// an expression.
ib::Bytes Push(const ib::GuidBytes &Id) {
  ib::Bytes Out(1 + Id.size());
  Out[0] = DepPush;
  std::copy(Id.begin(), Id.end(), Out.begin() + 1);
  return Out;
}

ib::Bytes Concat(std::vector<ib::Bytes> Parts) {
  return ib::Concat(Parts);
}

ib::Bytes APrioriOf(const ib::GuidBytes &Name, const std::vector<ib::GuidBytes> &Listed) {
  return FileOf(Name, ib::Section(ib::Raw, ib::GuidList(Listed)));
}

// Options built by statements: GCC 12 at -O3 takes a designated initializer's vector, destroyed
// in the generated test names, for uninitialized (a false positive).
FwImage::GuardOptions ExtractorNamed(const ib::GuidBytes &Name) {
  FwImage::GuardOptions Options;
  Options.Extractors.push_back(G(Name));
  return Options;
}

FwImage::GuardOptions ExtractionProvided() {
  FwImage::GuardOptions Options;
  Options.ExtractionProvided = true;
  return Options;
}

FwImage::InsertOptions ProvidedElsewhere(FwImage::InsertOptions Options) {
  Options.Extraction.ExtractionProvided = true;
  return Options;
}

ib::Bytes DriverImage() {
  return ib::Section(ib::Pe32, ib::Pattern(300, 9));
}

// The driver lies in a volume that is itself inside a CRC32 section, so reaching it means opening
// the kind of section it is there to extract.
ib::Bytes DriverInAGuardedVolume() {
  const ib::Bytes Inner =
      ib::Volume({.Name = InnerName, .Length = 4096}, {ExtractionDriverFile(DriverFfs)});
  return FileOf(HolderName, ib::Crc32Section(ib::Section(ib::VolumeImage, Inner)),
                ib::VolumeImageFile);
}

// The CRC32 section wraps the image and the name together, and the file carries no dependency
// expression.
ib::Bytes GuardedDriver(const ib::GuidBytes &Name) {
  return FileOf(Name, ib::Crc32Section(ib::Stream({DriverImage(), ib::UiSection("Driver")})),
                ib::DriverFile);
}

ib::Bytes DependencyOn(const std::vector<std::uint8_t> &Expression) {
  return ib::Section(DepexSection, Expression);
}

std::vector<std::uint8_t> PushCrc32() {
  // The opcode and its GUID in place, not the GUID inserted after a one-byte vector: GCC's
  // -Warray-bounds misreads that growth at -O3.
  std::vector<std::uint8_t> Push(1 + ib::Crc32.size(), DepPush);
  std::copy(ib::Crc32.begin(), ib::Crc32.end(), Push.begin() + 1);
  return Push;
}

// The expression waits for the CRC32 extraction GUID, which this driver would itself have to
// provide. It is 18 bytes: PUSH, 16 bytes of GUID, END.
ib::Bytes DriverWaitingForItself() {
  std::vector<std::uint8_t> Self = PushCrc32();
  Self.push_back(DepEnd);
  return FileOf(DriverFfs, ib::Stream({DependencyOn(Self), DriverImage()}), ib::DriverFile);
}

// Looks only at the volume's last child. A volume with no children, or one that ends in anything
// but free space, counts as having none.
std::uint64_t FreeSpace(const Element &Volume) {
  return !Volume.Children.empty() && Volume.Children.back().Kind == ElementKind::FreeSpace
             ? Volume.Children.back().Bytes.size()
             : 0;
}

// Each character becomes its byte followed by a zero, which is right for ASCII text only. "Ab"
// with Nul gives 41 00 62 00 00 00.
ib::Bytes Ucs2(const std::string &Text, bool Nul) {
  ib::Bytes Out;
  for (const char Character : Text) {
    Out.push_back(static_cast<std::uint8_t>(Character));
    Out.push_back(0);
  }
  if (Nul) {
    Out.insert(Out.end(), {0, 0});
  }
  return Out;
}

} // namespace Crc32Tests
