// SPDX-License-Identifier: MIT
// The image as a whole: volumes wherever their headers are, and the bytes between them.

#include "ParseContext.h"

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace FwImage {

namespace {

constexpr std::uint64_t SignatureOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
constexpr char Signature[] = {'_', 'F', 'V', 'H'};
constexpr std::uint64_t SectionTypeOffset = __builtin_offsetof(EFI_COMMON_SECTION_HEADER, Type);
constexpr std::uint64_t ExtendedSectionSizeOffset =
    __builtin_offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize);

// The offset of the next "_FVH" at or after From, or the view's size.
// The search runs over every byte no volume claims, 62 MiB of AAVMF's image: memchr finds each
// '_' at its speed, and only those are compared further.
std::uint64_t FindSignature(ByteView View, std::uint64_t From) {
  const std::uint8_t *End = View.data() + View.size();
  for (const std::uint8_t *At = View.data() + std::min(From, View.size()); At < End; At++) {
    At = static_cast<const std::uint8_t *>(std::memchr(At, Signature[0], End - At));
    if (At == nullptr) {
      break;
    }
    if (End - At >= static_cast<std::ptrdiff_t>(sizeof Signature) &&
        std::memcmp(At, Signature, sizeof Signature) == 0) {
      return static_cast<std::uint64_t>(At - View.data());
    }
  }
  return View.size();
}

constexpr std::uint64_t FileSystemOffset =
    __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid);
constexpr std::uint64_t FvLengthOffset = __builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength);

// A volume header that lacks only its signature: a file system the model knows and a length
// that fits in the image from there (a volume's code may hold "_FVH" and end the padding early).
std::optional<Guid> HeaderWithoutSignature(ByteView View) {
  const std::optional<std::uint64_t> Length = View.U64(FvLengthOffset);
  if (!Length || *Length < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || *Length > View.size() ||
      !View.Holds(FileSystemOffset, sizeof(EFI_GUID))) {
    return std::nullopt;
  }
  const Guid FileSystem = Guid::FromBytes(View.data() + FileSystemOffset);
  for (const Guid &Known : {Ffs2FileSystem, Ffs3FileSystem, VariableStoreFileSystem}) {
    if (FileSystem == Known) {
      return FileSystem;
    }
  }
  return std::nullopt;
}

std::string SignatureText(ByteView View) {
  std::string Text;
  for (std::uint64_t At = 0; At < sizeof Signature; At++) {
    const std::uint8_t Byte = *View.U8(SignatureOffset + At);
    Text += Byte >= 0x20 && Byte < 0x7F ? std::string(1, static_cast<char>(Byte))
                                        : "\\x" + HexText(Byte).substr(2);
  }
  return Text;
}

bool Erased(ByteView View) {
  return View.AllBytesAre(0xFF) || View.AllBytesAre(0x00);
}

constexpr std::uint64_t InstructionSize = 4;
constexpr std::uint32_t AArch64Branch = 0x14000000; // B, with the word offset in bits 0-25
constexpr std::uint32_t ArmBranch = 0xEA000000;     // B always, word offset from the PC + 8
constexpr std::uint64_t ArmPcAhead = 8;
constexpr std::uint64_t BranchOffsetMask = 0x00FFFFFF;

// Arm flash images start with their reset vector: one branch, in the otherwise erased block
// before the first volume, to the start of that volume (AAVMF and AAVMF32 have one).
bool IsResetVectorBlock(ByteView Bytes, std::uint64_t From) {
  const std::uint64_t Target = Bytes.size();
  const std::optional<std::uint32_t> Word = Bytes.U32(0);
  if (From != 0 || !Word || Target % InstructionSize != 0 || !Erased(Bytes.From(InstructionSize))) {
    return false;
  }
  return *Word == (AArch64Branch | ((Target / InstructionSize) & BranchOffsetMask)) ||
         (Target >= ArmPcAhead &&
          *Word == (ArmBranch | (((Target - ArmPcAhead) / InstructionSize) & BranchOffsetMask)));
}

// Bytes between volumes are erased flash, all 0xFF or all 0x00: anything else there is code or
// data that no volume announces, so nothing that walks volumes would see it, or a volume whose
// header is damaged, with what it holds unread: a problem that --allow-unopened accepts, as
// it accepts what the tool cannot open, and then an edit keeps those bytes. Checked is false
// where the space holds no volume, which is a problem of its own. From and To are offsets in
// Space, which starts at Base in the image.
void AddPadding(Element &Parent, ByteView Space, std::uint64_t Base, std::uint64_t From,
                std::uint64_t To, const ParseContext &Context, bool Checked = true) {
  if (To <= From) {
    return;
  }
  const ByteView Bytes = *Space.Sub(From, To - From);
  Element Padding = MakeLeaf(ElementKind::Padding, Bytes, Base + From, Context);
  if (Checked && !Erased(Bytes) && !IsResetVectorBlock(Bytes, From)) {
    std::string What = Grouped(Bytes.size()) + " bytes at " + HexText(Base + From) +
                       " lie outside any volume and are not erased";
    const ByteView Rest = Space.From(From);
    if (const std::optional<Guid> FileSystem = HeaderWithoutSignature(Rest)) {
      What += ": they start with the header of a " +
              KnownGuidName(*FileSystem).value_or(FileSystem->Text()) + " volume of " +
              Grouped(*Rest.U64(FvLengthOffset)) + " bytes whose signature is \"" +
              SignatureText(Rest) + "\", not \"_FVH\"";
    }
    Padding.Problems.push_back({Base + From, What, true});
  }
  Parent.Children.push_back(std::move(Padding));
}

void AppendElement(const Element &Node, Bytes &Out) {
  if (Node.Decoded || Node.Children.empty()) {
    Out.insert(Out.end(), Node.Bytes.begin(), Node.Bytes.end());
    return;
  }
  Out.insert(Out.end(), Node.Bytes.begin(), Node.Bytes.begin() + Node.HeaderSize);
  for (const Element &Child : Node.Children) {
    AppendElement(Child, Out);
  }
}

// One CRC32 GUIDed section that is the whole input, as `pack` writes them.
bool IsBareCrc32Section(ByteView View) {
  const std::optional<std::uint32_t> Size = View.U24(0);
  const std::optional<std::uint8_t> Type = View.U8(SectionTypeOffset);
  if (!Size || !Type || *Type != EFI_SECTION_GUID_DEFINED) {
    return false;
  }
  const bool Extended = *Size == EFI_SECTION_MAX_SIZE;
  const std::optional<std::uint32_t> Length = Extended ? View.U32(ExtendedSectionSizeOffset) : Size;
  const std::uint64_t GuidAt =
      Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  return Length && *Length == View.size() && View.Holds(GuidAt, sizeof(EFI_GUID)) &&
         Guid::FromBytes(View.data() + GuidAt) == Crc32Section;
}

// Finding nothing is not a clean image: say what the input is instead.
std::string NothingFound(ByteView View) {
  std::string What = "no firmware volume, FFS file or CRC32 GUIDed section found in the " +
                     Grouped(View.size()) + " bytes";
  if (View.empty()) {
    return What + ": the input is empty";
  }
  if (View.AllBytesAre(0xFF)) {
    return What + ": every byte is 0xFF (blank flash)";
  }
  if (View.AllBytesAre(0x00)) {
    return What + ": every byte is 0x00 (all zero, not even erased flash)";
  }
  return What;
}

} // namespace

std::string HexText(std::uint64_t Value) {
  std::ostringstream Text;
  Text << "0x" << std::uppercase << std::hex << Value;
  return Text.str();
}

std::string Grouped(std::uint64_t Value) {
  std::string Digits = std::to_string(Value);
  for (std::size_t At = Digits.size(); At > 3; At -= 3) {
    Digits.insert(At - 3, ",");
  }
  return Digits;
}

std::string DecodedSpace::Text() const {
  const std::string Here =
      std::string("the ") + EncodingName(Encoding) + " section at " + HexText(SectionOffset);
  return Outer ? Here + " inside " + Outer->Text() : Here;
}

std::string LengthFault(const std::string &What, std::optional<std::uint64_t> Length,
                        std::uint64_t Remaining, const char *ParentName) {
  if (!Length) {
    return What + " is cut off by the end of its " + ParentName;
  }
  return What + " claims " + Grouped(*Length) + " bytes, but " + Grouped(Remaining) +
         " remain in its " + ParentName;
}

bool EnterLevel(const ParseContext &Outer, ParseContext &Inner, Element &Parent) {
  if (Outer.Depth >= MaximumNestingDepth) {
    Parent.Problems.push_back(
        {Parent.Offset,
         "nested deeper than " + std::to_string(MaximumNestingDepth) + " levels: not opened"});
    Parent.NotOpened = "nested too deep";
    return false;
  }
  Inner = Outer;
  Inner.Depth++;
  return true;
}

Element MakeLeaf(ElementKind Kind, ByteView View, std::uint64_t Offset,
                 const ParseContext &Context) {
  Element Leaf;
  Leaf.Kind = Kind;
  Leaf.Offset = Offset;
  Leaf.Space = Context.Space;
  Leaf.Bytes = View.span();
  Leaf.HeaderSize = View.size();
  return Leaf;
}

// Where a volume whose length is not known ends: at the next volume that can be opened, or at
// the end of the image.
std::uint64_t ExtentToNextVolume(ByteView View, std::uint64_t Start) {
  for (std::uint64_t Found = FindSignature(View, Start + SignatureOffset + 1); Found < View.size();
       Found = FindSignature(View, Found + 1)) {
    const std::optional<VolumeHeaderCheck> Check =
        CheckVolumeHeader(View.From(Found - SignatureOffset), true);
    if (Check && Check->Openable) {
      return Found - SignatureOffset - Start;
    }
  }
  return View.size() - Start;
}

// Real flash images put volumes at any offset, with other regions between. Wherever a _FVH
// signature stands a volume is announced: it is taken, its header's faults are its problems,
// and the search goes on after its end. Only what no volume claims is padding.
bool ParseVolumes(ByteView Space, std::uint64_t Base, const ParseContext &Context,
                  Element &Parent) {
  std::uint64_t Covered = 0;
  for (std::uint64_t Found = FindSignature(Space, SignatureOffset); Found < Space.size();) {
    const std::uint64_t Start = Found - SignatureOffset;
    const ByteView Candidate = Space.From(Start);
    const VolumeHeaderCheck Check = *CheckVolumeHeader(Candidate);
    const std::uint64_t Length = Check.Length.value_or(ExtentToNextVolume(Space, Start));
    AddPadding(Parent, Space, Base, Covered, Start, Context);
    Parent.Children.push_back(ParseVolume(*Candidate.Sub(0, Length), Base + Start, Check, Context));
    Covered = Start + Length;
    Found = FindSignature(Space, Covered + SignatureOffset);
  }
  AddPadding(Parent, Space, Base, Covered, Space.size(), Context, Covered > 0);
  return Covered > 0;
}

// An image with a flash descriptor is its regions. Any other is walked for volumes; input with
// no volume may be one FFS file or one CRC32 GUIDed section on its own.
FirmwareImage ParseImage(Bytes Data) {
  FirmwareImage Image;
  Image.Data = std::make_shared<const Bytes>(std::move(Data));
  const ByteView View(*Image.Data);
  std::uint64_t Budget = MaximumDecodedImageSize;
  const ParseContext Context{0, &Budget, nullptr, false};

  Image.Root.Kind = ElementKind::Image;
  Image.Root.Bytes = View.span();
  Image.Root.HeaderSize = 0;
  if (HasFlashDescriptor(View)) {
    ParseDescriptorImage(View, 0, Context, Image.Root);
    return Image;
  }
  if (IsCapsule(View)) {
    ParseCapsuleImage(View, Context, Image.Root);
    return Image;
  }
  Element Volumes = Image.Root;
  if (ParseVolumes(View, 0, Context, Volumes)) {
    Image.Root = std::move(Volumes);
    return Image;
  }
  if (std::optional<Element> File = ParseBareFile(View, Context)) {
    Image.Root.Children.push_back(std::move(*File));
    return Image;
  }
  if (IsBareCrc32Section(View)) {
    ParseContext Bare = Context;
    Bare.OpaquePayloads = true;
    ParseSectionStream(View, 0, Bare, Image.Root);
    return Image;
  }
  Image.Root.Problems.push_back({0, NothingFound(View)});
  Image.Root.Children = std::move(Volumes.Children);
  return Image;
}

void ParseInnerImage(ByteView View, std::uint64_t Base, const ParseContext &Context,
                     Element &Node) {
  if (HasFlashDescriptor(View)) {
    ParseDescriptorImage(View, Base, Context, Node);
  } else if (!ParseVolumes(View, Base, Context, Node)) {
    Node.Problems.push_back({Base, "the image in the capsule holds no flash descriptor and no "
                                   "firmware volume in its " +
                                       Grouped(View.size()) + " bytes"});
  }
}

bool HoldsFirmware(const Element &Root) {
  return std::any_of(Root.Children.begin(), Root.Children.end(), [](const Element &Child) {
    return Child.Kind != ElementKind::Padding && Child.Kind != ElementKind::FreeSpace;
  });
}

Bytes Rebuild(const Element &Root) {
  Bytes Out;
  Out.reserve(Root.Bytes.size());
  AppendElement(Root, Out);
  return Out;
}

} // namespace FwImage
