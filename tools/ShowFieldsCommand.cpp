// SPDX-License-Identifier: MIT
// crc32-section inspect: the fields of a section file, its stored and computed CRC, and
// whether it is well-formed; of a firmware image or an FFS file, what it is instead.

#include "SectionFile.h"

#include "ByteView.h"
#include "Crc32SectionLayout.h"
#include "FirmwareImage.h"
#include "Guid.h"
#include "ParseContext.h"
#include "ToolSupport.h"

#include <algorithm>
#include <iostream>

namespace SectionTool {

namespace {

// The result is meant to follow the printed value directly: it brings its own leading space and
// parentheses, and is empty when no bit is set.
std::string DescribeAttributes(std::uint16_t Attributes) {
  std::string Words;
  if (Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) {
    Words += "processing required";
  }
  if (Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) {
    Words += Words.empty() ? "auth status valid" : ", auth status valid";
  }
  // Clearing the two known bits leaves those without a word of their own: 0x05 leaves 0x4 and
  // gives " (processing required, unknown bits 0x4)".
  const std::uint16_t Unknown =
      Attributes & ~(EFI_GUIDED_SECTION_PROCESSING_REQUIRED | EFI_GUIDED_SECTION_AUTH_STATUS_VALID);
  if (Unknown != 0) {
    Words += (Words.empty() ? "unknown bits " : ", unknown bits ") + Hex(Unknown, 0);
  }
  return Words.empty() ? "" : " (" + Words + ")";
}
// The machine type of a PE image: its MZ header points to the PE signature and file header.
std::optional<std::uint16_t> PeMachine(const Bytes &File) {
  constexpr std::size_t PeOffsetField = 0x3C, SignatureSize = 4;
  constexpr std::uint16_t DosMagic = 0x5A4D;    // "MZ"
  constexpr std::uint32_t PeSignature = 0x4550; // "PE\0\0"
  const FwImage::ByteView View{std::span<const std::uint8_t>(File)};
  const std::optional<std::uint32_t> PeAt = View.U32(PeOffsetField);
  // The offset comes from the file and may point anywhere. Each read gives an optional, and an
  // absent one compares unequal to the expected value; PeAt itself is tested before it is
  // dereferenced.
  if (View.U16(0) != std::optional<std::uint16_t>(DosMagic) || !PeAt ||
      View.U32(*PeAt) != std::optional<std::uint32_t>(PeSignature)) {
    return std::nullopt;
  }
  // With the signature at 0x80 the machine type is read at 0x84. The sum is made in 64 bits, so an
  // offset near the top of the 32-bit range cannot wrap round to a small one.
  return View.U16(std::uint64_t(*PeAt) + SignatureSize);
}

std::size_t VolumesIn(const FwImage::Element &Node) {
  return static_cast<std::size_t>(
      std::count_if(Node.Children.begin(), Node.Children.end(), [](const FwImage::Element &Child) {
        return Child.Kind == FwImage::ElementKind::Volume;
      }));
}

// "4 regions, 2 volumes in its BIOS region": what the tree of a flash-descriptor image holds.
std::string RegionsOf(const FwImage::Element &Root) {
  std::size_t Regions = 0;
  std::string Bios = "no BIOS region";
  for (const FwImage::Element &Child : Root.Children) {
    if (Child.Kind != FwImage::ElementKind::Region) {
      continue;
    }
    Regions++;
    if (Child.Region->Number == FwImage::BiosRegion) {
      Bios = Counted(VolumesIn(Child), "volume") + " in its BIOS region";
    }
  }
  return Counted(Regions, "region") + ", " + Bios;
}

// What an input that is not a section is, when it is a PE image, a flash-descriptor or other
// firmware image or an FFS file: inspect reads one section, and the fields it would print of
// anything else would be invented.
std::optional<std::string> WhatElseItIs(const Bytes &File) {
  if (!SectionFault(File)) {
    return std::nullopt;
  }
  if (const std::optional<std::uint16_t> Machine = PeMachine(File)) {
    return "a PE image (machine " + Hex(*Machine, 4) +
           "), not a section: ffs --type driver or application makes an FFS file of it, and pack "
           "a CRC32 GUIDed section of any payload";
  }
  const FwImage::FirmwareImage Image = FwImage::ParseImage(File);
  const std::size_t Volumes = VolumesIn(Image.Root);
  const std::string Advice = ", not a section: scan and tree read it";
  if (FwImage::HasFlashDescriptor(FwImage::ByteView(File))) {
    return "a flash image with a flash descriptor (" + RegionsOf(Image.Root) + ")" + Advice;
  }
  if (!Image.Root.Children.empty() &&
      Image.Root.Children[0].Kind == FwImage::ElementKind::Capsule) {
    const FwImage::Element &Capsule = Image.Root.Children[0];
    const std::optional<FwImage::CapsuleFacts> &Facts = Capsule.Capsule;
    const std::string Items = Facts->FmpHeaderRead
                                  ? Counted(Facts->EmbeddedDriverCount, "embedded driver") + ", " +
                                        Counted(Facts->PayloadItemCount, "payload")
                                  : "its FMP header not read";
    return std::string(Facts->Fmp ? "an FMP update capsule (" + Items + ")"
                                  : "an update capsule of GUID " + Capsule.Id->Text()) +
           ", not a section: scan, tree and extract --capsule-payload read it";
  }
  if (Volumes > 0) {
    return "a firmware image with " + Counted(Volumes, "volume") + Advice;
  }
  if (Image.Root.Children.size() == 1 &&
      Image.Root.Children[0].Kind == FwImage::ElementKind::File) {
    const FwImage::Element &Ffs = Image.Root.Children[0];
    return "an FFS file (" + FwImage::FileTypeName(Ffs.Type) + " " + Ffs.Id->Text() + ")" + Advice;
  }
  return std::nullopt;
}

} // namespace

// Prints the fields as far as the bytes reach and the verdict last, so a damaged section still
// shows what can be read of it. The status is 0 only for a well-formed section whose CRC matches.
int Inspect(const std::vector<std::string> &Arguments, const Streams &Io) {
  CommandParser Parser("inspect", "SECTION");
  const Bytes File = ReadInput(Parser.Parse(Arguments)[0], Io.In);
  std::ostream &Out = Io.Out;
  if (const std::optional<std::string> Other = WhatElseItIs(File)) {
    Out << "file:          " << File.size() << " bytes\n";
    Out << "verdict:       " << *Other << "\n";
    return ToolSectionRejected;
  }
  // SectionFault starts with this same test, so it is sure to have a message here to dereference.
  // Past this point the Size field can be read.
  if (File.size() < SECTION_SIZE_FIELD_BYTES) {
    throw ToolError{ToolSectionRejected, *SectionFault(File)};
  }
  const std::uint32_t Size = SectionSize(File.data());
  Out << "file:          " << File.size() << " bytes\n";
  Out << "size:          " << Size << " bytes\n";
  // Both lengths limit what belongs to the section: with a Size of 40, a file of 100 bytes gives
  // 40 and a file of 30 bytes gives 30.
  const std::uint32_t Readable = File.size() < Size ? File.size() : Size;
  if (Readable > SECTION_TYPE_OFFSET) {
    const std::uint8_t Type = File[SECTION_TYPE_OFFSET];
    Out << "type:          " << Hex(Type, 2)
        << (Type == EFI_SECTION_GUID_DEFINED ? " (GUID-defined)" : "") << "\n";
  }
  if (Readable >= CRC32_SECTION_HEADER_SIZE) {
    const std::uint16_t DataOffset = SectionDataOffset(File.data());
    Out << "guid:          " << FwImage::Guid::FromBytes(File.data() + SECTION_GUID_OFFSET).Text()
        << (SectionHasCrc32Guid(File.data()) ? " (CRC32 GUIDed section)" : "") << "\n";
    Out << "data offset:   " << DataOffset << "\n";
    Out << "attributes:    " << Hex(SectionAttributes(File.data()), 4)
        << DescribeAttributes(SectionAttributes(File.data())) << "\n";
    Out << "stored crc:    " << Hex(SectionPayloadCrc32(File.data()), 8) << "\n";
    // Without this test an offset past the end would make the unsigned subtraction wrap to a huge
    // length. In a truncated section the CRC covers just the payload bytes that are present.
    if (DataOffset <= Readable) {
      Out << "payload:       " << Readable - DataOffset << " bytes\n";
      Out << "computed crc:  " << Hex(ZlibCrc32(File.data() + DataOffset, Readable - DataOffset), 8)
          << "\n";
    }
  }
  if (const std::optional<std::string> Fault = SectionFault(File)) {
    Out << "verdict:       " << *Fault << "\n";
    return ToolSectionRejected;
  }
  const std::uint16_t DataOffset = SectionDataOffset(File.data());
  // No fault means that the file is Size bytes long and the offset is at most Size, so the length
  // cannot wrap. An empty payload has the CRC 0.
  const bool Matches =
      ZlibCrc32(File.data() + DataOffset, Size - DataOffset) == SectionPayloadCrc32(File.data());
  Out << "verdict:       well-formed, " << (Matches ? "CRC matches" : "CRC does not match") << "\n";
  return Matches ? ToolSuccess : ToolSectionRejected;
}

} // namespace SectionTool
