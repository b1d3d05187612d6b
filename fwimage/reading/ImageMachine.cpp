// SPDX-License-Identifier: MIT
#include "ImageMachine.h"

#include "ByteView.h"
#include "ParseContext.h"
#include "SectionBody.h"

#include "Pi/PiFirmwareFile.h"

namespace FwImage {

namespace {

// The PE/COFF headers: the DOS header's "MZ" and, at 0x3C, the offset of "PE\0\0", which the
// COFF header's Machine follows; a TE header starts "VZ", then Machine.
constexpr std::uint16_t DosSignature = 0x5A4D;
constexpr std::uint64_t PeOffsetField = 0x3C;
// The bytes 'P' (0x50), 'E' (0x45), 0, 0 read as one little-endian number, so the first letter is
// the lowest byte; the "MZ" and "VZ" values are swapped in the same way.
constexpr std::uint32_t PeSignature = 0x00004550;
// Counts from the PE signature, not from the start of the image: the signature's own 4 bytes come
// first.
constexpr std::uint64_t PeMachineField = 4;
constexpr std::uint16_t TeSignature = 0x5A56;
constexpr std::uint64_t TeMachineField = 2;

// The optional header follows the signature and the 20-byte COFF header; its Magic tells PE32
// (ImageBase a 32-bit field at 28) from PE32+ (a 64-bit one at 24). The TE header keeps
// StrippedSize at 6 and a 64-bit ImageBase at 16, in 40 bytes.
constexpr std::uint64_t OptionalHeaderField = 24;
constexpr std::uint16_t Pe32Magic = 0x10B;
constexpr std::uint16_t Pe32PlusMagic = 0x20B;
// Both ImageBase offsets count from the start of the optional header, whereas the TE offsets below
// count from the start of the image.
constexpr std::uint64_t Pe32ImageBaseField = 28;
constexpr std::uint64_t Pe32PlusImageBaseField = 24;
constexpr std::uint64_t TeStrippedSizeField = 6;
constexpr std::uint64_t TeImageBaseField = 16;
constexpr std::uint64_t TeHeaderSize = 40;
// The COFF header's SizeOfOptionalHeader, after the signature; the optional header's
// Subsystem, at one offset in PE32 and PE32+; the TE header's Subsystem byte.
constexpr std::uint64_t OptionalHeaderSizeField = 4 + 16;
constexpr std::uint64_t SubsystemField = 68;
constexpr std::uint64_t TeSubsystemField = 5;

constexpr std::uint16_t MachineIa32 = 0x014C;
constexpr std::uint16_t MachineX64 = 0x8664;
constexpr std::uint16_t MachineArm = 0x01C0;
constexpr std::uint16_t MachineThumb = 0x01C2;
constexpr std::uint16_t MachineArmV7 = 0x01C4;
constexpr std::uint16_t MachineAArch64 = 0xAA64;
constexpr std::uint16_t MachineEbc = 0x0EBC;
constexpr std::uint16_t MachineRiscV64 = 0x5064;
constexpr std::uint16_t MachineLoongArch64 = 0x6264;

// An empty Unreadable is the sign of success. The PE functions below rely on it: once it is empty,
// the field at PeOffsetField is known to be present and to lead to a PE signature. An image too
// short for a field gives an empty optional, which equals no signature and so ends in a refusal.
ImageMachine ReadPe(ByteView Image) {
  if (Image.U16(0) != DosSignature) {
    return {0, "it does not start with a DOS header"};
  }
  const std::optional<std::uint32_t> PeAt = Image.U32(PeOffsetField);
  // PeAt is tested before it is dereferenced, so the order of the two conditions matters.
  if (!PeAt || Image.U32(*PeAt) != PeSignature) {
    return {0, "its DOS header points to no PE signature"};
  }
  const std::optional<std::uint16_t> Machine = Image.U16(*PeAt + PeMachineField);
  if (!Machine) {
    return {0, "its COFF header is cut off"};
  }
  return {*Machine, {}};
}

// Machine is read first but counts only if the signature matches; an image of 2 or 3 bytes that
// starts "VZ" is refused with the same text as one without the signature.
ImageMachine ReadTe(ByteView Image) {
  const std::optional<std::uint16_t> Machine = Image.U16(TeMachineField);
  if (Image.U16(0) != TeSignature || !Machine) {
    return {0, "it does not start with a TE header"};
  }
  return {*Machine, {}};
}

std::optional<std::uint64_t> PeLinkedAddress(ByteView Image) {
  if (!ReadPe(Image).Unreadable.empty()) {
    return std::nullopt;
  }
  // The dereference needs the ReadPe check above. With a PE signature at 0x80 the optional header
  // starts at 0x98, and ImageBase is then at 0xB4 for PE32 or 0xB0 for PE32+.
  const std::uint64_t Optional = *Image.U32(PeOffsetField) + OptionalHeaderField;
  const std::optional<std::uint16_t> Magic = Image.U16(Optional);
  if (Magic == Pe32Magic) {
    const std::optional<std::uint32_t> Base = Image.U32(Optional + Pe32ImageBaseField);
    return Base ? std::optional<std::uint64_t>(*Base) : std::nullopt;
  }
  if (Magic == Pe32PlusMagic) {
    return Image.U64(Optional + Pe32PlusImageBaseField);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> TeLinkedAddress(ByteView Image) {
  const std::optional<std::uint16_t> Stripped = Image.U16(TeStrippedSizeField);
  const std::optional<std::uint64_t> Base = Image.U64(TeImageBaseField);
  if (!ReadTe(Image).Unreadable.empty() || !Stripped || !Base) {
    return std::nullopt;
  }
  // With ImageBase 0x1000 and StrippedSize 0x200, the 0x28-byte TE header is linked at 0x1000 +
  // 0x200 - 0x28 = 0x11D8, which puts the byte after it at 0x1200.
  return *Base + *Stripped - TeHeaderSize;
}

ImageSubsystem ReadPeSubsystem(ByteView Image) {
  if (const ImageMachine Read = ReadPe(Image); !Read.Unreadable.empty()) {
    return {0, Read.Unreadable};
  }
  const std::uint64_t PeAt = *Image.U32(PeOffsetField);
  const std::uint64_t Optional = PeAt + OptionalHeaderField;
  const std::optional<std::uint16_t> Magic = Image.U16(Optional);
  if (Magic != Pe32Magic && Magic != Pe32PlusMagic) {
    return {0, "it has no PE32 or PE32+ optional header"};
  }
  const std::optional<std::uint16_t> Declared = Image.U16(PeAt + OptionalHeaderSizeField);
  const std::optional<std::uint16_t> Subsystem = Image.U16(Optional + SubsystemField);
  // Two separate limits: the COFF header must declare an optional header of at least 68 + 2 = 70
  // bytes, and the image must really hold the field. A declared size of 69 is refused even when
  // bytes follow at that place.
  if (!Declared || *Declared < SubsystemField + sizeof(std::uint16_t) || !Subsystem) {
    return {0, "its optional header is cut off before its subsystem"};
  }
  return {*Subsystem, {}};
}

ImageSubsystem ReadTeSubsystem(ByteView Image) {
  if (const ImageMachine Read = ReadTe(Image); !Read.Unreadable.empty()) {
    return {0, Read.Unreadable};
  }
  // ReadTe vouches for the first 4 bytes only, so an image of 4 or 5 bytes gets past it and is
  // refused here.
  const std::optional<std::uint8_t> Subsystem = Image.U8(TeSubsystemField);
  if (!Subsystem) {
    return {0, "its TE header is cut off before its subsystem"};
  }
  return {*Subsystem, {}};
}

} // namespace

std::optional<ImageMachine> SectionImageMachine(const Element &Section) {
  if (Section.Kind != ElementKind::Section ||
      (Section.Type != EFI_SECTION_PE32 && Section.Type != EFI_SECTION_PIC &&
       Section.Type != EFI_SECTION_TE)) {
    return std::nullopt;
  }
  // The machine is looked for in the section's body, past its header; subspan needs that offset to
  // be no greater than the section's size. PIC bodies are read as PE.
  return ReadImageMachine(Section.Bytes.subspan(SectionBodyOffset(Section)), Section.Type);
}

ImageMachine ReadImageMachine(std::span<const std::uint8_t> Image, std::uint8_t SectionType) {
  return SectionType == EFI_SECTION_TE ? ReadTe(ByteView(Image)) : ReadPe(ByteView(Image));
}

std::optional<std::uint64_t> ImageLinkedAddress(std::span<const std::uint8_t> Image,
                                                std::uint8_t SectionType) {
  return SectionType == EFI_SECTION_TE ? TeLinkedAddress(ByteView(Image))
                                       : PeLinkedAddress(ByteView(Image));
}

// Thumb's number stands for the whole 32-bit Arm group: 0x01C0 and 0x01C4 become 0x01C2, and
// 0x01C2 passes through unchanged. An unknown machine also gives its own number, so it equals only
// itself.
std::optional<std::uint16_t> ProcessorOf(std::uint16_t Machine) {
  if (Machine == MachineEbc) {
    return std::nullopt;
  }
  if (Machine == MachineArm || Machine == MachineArmV7) {
    return MachineThumb;
  }
  return Machine;
}

std::string MachineText(std::uint16_t Machine) {
  static const std::pair<std::uint16_t, const char *> Names[] = {
      {MachineIa32, "IA32"},
      {MachineX64, "x64"},
      {MachineArm, "32-bit Arm"},
      {MachineThumb, "32-bit Arm"},
      {MachineArmV7, "32-bit Arm"},
      {MachineAArch64, "AArch64"},
      {MachineEbc, "EFI byte code"},
      {MachineRiscV64, "RISC-V 64"},
      {MachineLoongArch64, "LoongArch 64"}};
  // The number stays in the text beside a name because three machine types share "32-bit Arm"; it
  // is what tells them apart.
  const std::string Number = "machine " + HexText(Machine);
  for (const auto &[Known, Name] : Names) {
    if (Known == Machine) {
      return std::string(Name) + " (" + Number + ")";
    }
  }
  return Number;
}

ImageSubsystem ReadImageSubsystem(std::span<const std::uint8_t> Image, std::uint8_t SectionType) {
  return SectionType == EFI_SECTION_TE ? ReadTeSubsystem(ByteView(Image))
                                       : ReadPeSubsystem(ByteView(Image));
}

bool IsDriverSubsystem(std::uint16_t Subsystem) {
  return Subsystem == SubsystemEfiBootServiceDriver || Subsystem == SubsystemEfiRuntimeDriver;
}

// The order of the arguments makes no difference: 11 and 12 go together either way round, 10 and
// 11 do not, and an unlisted number such as 13 goes only with itself.
bool SameSubsystemKind(std::uint16_t Old, std::uint16_t New) {
  return Old == New || (IsDriverSubsystem(Old) && IsDriverSubsystem(New));
}

std::string SubsystemText(std::uint16_t Subsystem) {
  const std::string Number = "subsystem " + std::to_string(Subsystem);
  switch (Subsystem) {
  case SubsystemEfiApplication:
    return "an EFI application (" + Number + ")";
  case SubsystemEfiBootServiceDriver:
    return "a boot-service driver (" + Number + ")";
  case SubsystemEfiRuntimeDriver:
    return "a runtime driver (" + Number + ")";
  // Subsystem 0 ends here too, which is also what an unreadable ImageSubsystem holds, so
  // Unreadable has to be looked at before this text is used.
  default:
    return "an image of " + Number;
  }
}

} // namespace FwImage
