// SPDX-License-Identifier: MIT
// The host model of a PI firmware image: a tree of volumes, files and sections, each element
// knowing where its bytes lie. Nothing of the input is lost: the children of an element cover
// every byte after its header (free space and padding are elements too), so writing the tree
// back gives the input again, byte for byte.
//
// Parsing never fails and never reads outside the input. What is wrong (a length that runs past
// its parent, a checksum that fails, a stream that does not decode) becomes a problem on the
// element where it was found, and the walk goes on with the rest.
#pragma once

#include "Dependency.h"
#include "Guid.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace FwImage {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// A Region is one region of a flash image that starts with a flash descriptor: the descriptor
// itself, the BIOS region (whose volumes are its children), the management engine's firmware,
// GbE, platform data, and any further one by its number.
// A Capsule is an update capsule (EFI_CAPSULE_HEADER) around a flash image, a volume or an FMP
// capsule; an FMP capsule's items are its EmbeddedDrivers (PE images) and its Payloads (an image
// header, the update image as an element of kind Image, and the VendorCode after it).
enum class ElementKind {
  Image,
  Volume,
  File,
  Section,
  FreeSpace,
  Padding,
  Region,
  Capsule,
  EmbeddedDriver,
  Payload,
  VendorCode
};

// NotCarried: a file without FFS_ATTRIB_CHECKSUM, whose data nothing checks (its FileChecksum
// holds the fixed 0xAA).
enum class Checksum { None, Good, Bad, NotCarried };

struct Problem {
  std::uint64_t Offset; // in the element's address space, like Element::Offset
  std::string What;
  // What could not be read (an encapsulation the tool cannot open that a firmware must process
  // first, bytes outside every volume that are not erased): a problem, since a CRC32 section
  // may lie inside, that --allow-unopened accepts.
  bool Unopened = false;
};

enum class Crc32Verdict { Match, Mismatch, Malformed, RefusedByDriver };

// A CRC32 GUIDed section read as a format, and what the driver's own routine made of it.
struct Crc32Facts {
  bool ExtendedHeader = false; // the Size 0xFFFFFF form, which the driver does not read
  std::uint64_t Size = 0;
  std::uint16_t DataOffset = 0;
  std::uint16_t Attributes = 0;
  std::uint32_t StoredCrc = 0;
  std::optional<std::uint32_t> ComputedCrc; // nothing when the payload cannot be located
  bool DriverChecked = false;
  bool DriverExtracted = false;
  std::uint64_t DriverStatus = 0;
  std::uint32_t AuthenticationStatus = 0;
  Crc32Verdict Verdict = Crc32Verdict::Malformed;
  std::string Why; // for malformed and refused
};

// The two forms of standard compression: the EFI 1.1 one (8 KiB window) and the larger-window
// one (512 KiB). A stream does not say which it is.
enum class StandardCompressionVariant { Efi11, LargeWindow };

// The encodings whose decoded bytes elements can lie in.
enum class Encoding { Lzma, StandardCompression, Brotli };

// Decoded bytes that elements lie in: those of the section at SectionOffset (an offset in
// Outer's decoded bytes or, without Outer, in the image), a GUID-defined section with GUID
// SectionGuid or, without one, a compression section.
struct DecodedSpace {
  std::uint64_t SectionOffset = 0;
  std::optional<Guid> SectionGuid;
  std::shared_ptr<const DecodedSpace> Outer;
  FwImage::Encoding Encoding = FwImage::Encoding::Lzma;

  std::string Text() const; // "the LZMA section at 0x90 inside the LZMA section at 0x1000"
};

// A flash region as the descriptor gives it: its number and its first and last byte in the
// image (the descriptor counts in 4 KiB units). The element may end sooner, at the end of the
// image.
struct RegionFacts {
  unsigned Number = 0;
  std::uint64_t Base = 0;
  std::uint64_t Limit = 0; // the last byte, so the region holds Limit - Base + 1 bytes
};

// What the header of a capsule says, and for an FMP capsule what its own header says.
struct CapsuleFacts {
  std::uint32_t HeaderSize = 0;
  std::uint32_t Flags = 0;
  std::uint32_t ImageSize = 0; // CapsuleImageSize: the header and the body
  bool Fmp = false;            // the body is an FMP capsule
  bool FmpHeaderRead = false;  // its FMP header was there to read: the fields below hold
  std::uint32_t FmpVersion = 0;
  std::uint16_t EmbeddedDriverCount = 0;
  std::uint16_t PayloadItemCount = 0;
  std::vector<std::uint64_t> ItemOffsets; // as the FMP header lists them, from its own start
};

// A signature that nothing checked is not valid: NotChecked until a verifier has looked.
enum class SignatureVerdict { NotChecked, Valid, Invalid };

// An FMP payload's EFI_FIRMWARE_IMAGE_AUTHENTICATION. Certificate is the PKCS7 SignedData
// (AuthInfo.CertData); Signed the bytes after the authentication, which the signature covers
// with MonotonicCount after them.
struct AuthenticationFacts {
  std::uint64_t MonotonicCount = 0;
  std::uint32_t Length = 0; // AuthInfo.Hdr.dwLength
  std::uint16_t Revision = 0;
  std::uint16_t CertificateType = 0;
  Guid CertType;
  ByteSpan Certificate;
  ByteSpan Signed;
  bool Read = false; // the certificate lies within the image: Certificate and Signed hold
  SignatureVerdict Signature = SignatureVerdict::NotChecked;
  std::string SignatureWhy; // why invalid, or why not checked
};

// An FMP capsule's item: its number among the embedded drivers or among the payloads, and for a
// payload what its image header says.
struct CapsuleItemFacts {
  unsigned Number = 0;
  std::optional<std::uint16_t> Machine; // an embedded driver's PE machine type
  std::uint32_t Version = 0;
  Guid ImageType;
  std::uint8_t ImageIndex = 0;
  std::uint32_t ImageSize = 0;
  std::uint32_t VendorCodeSize = 0;
  std::optional<std::uint64_t> HardwareInstance; // from version 2
  std::optional<std::uint64_t> CapsuleSupport;   // from version 3
  std::uint64_t ImageHeaderSize = 0;             // the image header's bytes in this version
  std::optional<AuthenticationFacts> Authentication;
};

struct Element {
  ElementKind Kind = ElementKind::Padding;
  std::uint8_t Type = 0;          // the FFS file type or the section type
  std::optional<Guid> Id;         // volume: its name, else its file system; file: its name;
                                  // GUID-defined or freeform-subtype section: its GUID
  std::optional<Guid> FileSystem; // volumes
  std::string Name;               // file: its UI name; UI and version sections: their text

  // Where the element starts: in the image, or in the decoded bytes of an enclosing section
  // (then Space says which).
  std::uint64_t Offset = 0;
  std::shared_ptr<const DecodedSpace> Space;
  std::span<const std::uint8_t> Bytes; // all of the element's bytes, header included
  std::uint64_t HeaderSize = 0;        // bytes before the first child; all of them for a leaf

  Checksum HeaderChecksum = Checksum::None; // volume header, file header
  Checksum DataChecksum = Checksum::None;   // file data
  std::uint32_t Attributes = 0;             // volume, file or GUID-defined section attributes
  std::uint8_t State = 0;                   // files: the state bits, with the polarity undone
  bool ErasePolarity = false;               // volumes and the files in them
  bool LargeFile = false;
  std::uint64_t Alignment = 0; // files: the data alignment their attributes ask
  std::string NotOpened;       // why an encapsulation or volume was kept whole

  std::vector<Problem> Problems;
  std::vector<Problem> Accepted; // unopened problems that the user accepted (AcceptUnopened)
  std::vector<Element> Children;
  std::shared_ptr<const FwImage::Bytes> Decoded; // the children's bytes, when decoded from these
  std::optional<FwImage::Encoding> Encoding;     // how, when Decoded
  // Standard compression: the variant its stream decodes in; nothing when it decodes alike in
  // both ("either").
  std::optional<StandardCompressionVariant> Variant;
  // Standard compression: the stream decodes cleanly in both variants to different section
  // streams, and is read in the variant its kind of section is made in; a firmware may read it
  // the other way.
  bool AmbiguousVariant = false;
  std::optional<Crc32Facts> Crc32;
  std::optional<std::vector<DependencyOpcode>> Dependency; // a well-formed dependency section's
  std::optional<RegionFacts> Region;                       // regions
  std::optional<CapsuleFacts> Capsule;                     // capsules
  std::optional<CapsuleItemFacts> Item;                    // embedded drivers and payloads
};

// The capsule around an image that an edit works on (editing/CapsuleLayer.h).
struct CapsuleEnvelope;

struct FirmwareImage {
  std::shared_ptr<const FwImage::Bytes> Data;
  // Kind Image: volumes and the padding between them, or one bare FFS file; or, in an image with
  // a flash descriptor, its regions and the bytes outside them.
  Element Root;
  // The variant in which an edit writes anew a standard-compression stream that decodes alike
  // in both; nothing: EFI 1.1 in a compression section, the larger form in the GUIDed section.
  std::optional<StandardCompressionVariant> EitherVariantWrittenAs;
  // The image of a capsule's payload, taken out for an edit: where the edited image goes back.
  std::shared_ptr<const CapsuleEnvelope> Envelope;
};

// The region number that NAME (descriptor, bios, me, gbe, pdr, in any case) or a number names.
std::optional<unsigned> RegionNumber(const std::string &Name);
// The name of region Number: "descriptor", "BIOS", "ME", "GbE", "PDR", "region 5".
std::string RegionName(unsigned Number);
inline constexpr unsigned BiosRegion = 1;
// The most regions a descriptor has room for, FLREG0 to FLREG15.
inline constexpr unsigned MostRegions = 16;

// Limits that bound the work and memory that any input can cause.
inline constexpr unsigned MaximumNestingDepth = 32;
inline constexpr std::uint64_t MaximumDecodedSectionSize = 512ULL << 20;
inline constexpr std::uint64_t MaximumDecodedImageSize = 1ULL << 30;

FirmwareImage ParseImage(FwImage::Bytes Data);
// Whether the parsed input holds any volume, FFS file or section: else it is not a firmware
// image, and the root's problem says what it is.
bool HoldsFirmware(const Element &Root);

// The image's bytes from the tree: each element's header and then its children, or its own
// bytes where its children are decoded from them.
FwImage::Bytes Rebuild(const Element &Root);

// Runs the driver's own ExtractCrc32Section over every CRC32 GUIDed section in the tree, on host
// boot services that the caller has installed (HostBootServices), and sets each verdict.
void CheckCrc32SectionsWithDriver(Element &Root);

// Names for what the tree holds: "volume", "DXE driver", "GUID-defined".
const char *KindName(ElementKind Kind);
std::string FileTypeName(std::uint8_t Type);
// The noun with "a" or "an" before it: "an MM", "a DXE driver".
std::string WithArticle(const std::string &Noun);
std::string SectionTypeName(std::uint8_t Type);
// The type of any element: a file or section type, a volume's file system ("FFS2"); empty for
// the others.
std::string ElementTypeName(ElementKind Kind, std::uint8_t Type,
                            const std::optional<Guid> &FileSystem);
const char *Crc32VerdictName(Crc32Verdict Verdict);
// "valid", "invalid", "not checked".
const char *SignatureVerdictName(SignatureVerdict Verdict);
// A capsule's flags by name: "persist across reset", "populate system table", "initiate reset",
// and the GUID-specific low half as a number.
std::vector<std::string> CapsuleFlagNames(std::uint32_t Flags);
const char *EncodingName(Encoding Of); // "LZMA", "standard-compression", "Brotli"
// "EFI 1.1", "large-window"; "either" for nothing.
const char *VariantName(std::optional<StandardCompressionVariant> Variant);
std::string Grouped(std::uint64_t Value); // 16777215 as "16,777,215"

// What a file's state bits (polarity undone) make of it: the highest bit set decides, as the
// firmware reads it. "valid", "marked for update", "deleted", "header invalid", "header valid",
// "under construction" or "unwritten".
const char *FileStateName(std::uint8_t State);
// A file as a command names it: by its GUID or by its UI name, matched exactly as its user
// interface section holds it ("RamDiskDxe"). Text in the registry form of a GUID is a GUID.
struct FileChoice {
  std::optional<Guid> Id;
  std::string UiName;
  FileChoice(const Guid &Id) : Id(Id) {}
  explicit FileChoice(std::string UiName) : UiName(std::move(UiName)) {}
  static FileChoice FromText(const std::string &Text);

  bool Matches(const Element &File) const; // File is a file of this GUID or UI name
  std::string Text() const;                // the GUID, or the name in quotes: "RamDiskDxe"
  bool operator==(const FileChoice &) const = default;
};
std::vector<FileChoice> FileChoices(const std::vector<Guid> &Ids);

// The firmware dispatches a file, and opens its sections, only while it is live: its data is
// valid (marked for update or not) and it is neither deleted nor its header invalid.
bool FileIsLive(std::uint8_t State);

} // namespace FwImage
