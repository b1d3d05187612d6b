// SPDX-License-Identifier: MIT
// Builds firmware images for tests, byte by byte from the published PI layouts and without any
// of the model's code, so that a wrong offset or checksum in either shows up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ImageBuilder {

using Bytes = std::vector<std::uint8_t>;
using GuidBytes = std::array<std::uint8_t, 16>;

// "8C8CE578-8A3D-4F1C-9935-896185C32DD3" as it stands in memory.
GuidBytes Guid(const std::string &Text);

inline const GuidBytes Ffs2 = Guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
inline const GuidBytes Ffs3 = Guid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
inline const GuidBytes Crc32 = Guid("FC1BCDB0-7D31-49AA-936A-A4600D9DD083");
inline const GuidBytes Lzma = Guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
inline const GuidBytes LzmaX86 = Guid("D42AE6BD-1352-4BFB-909A-CA72A6EAE889");
inline const GuidBytes StandardCompression = Guid("A31280AD-481E-41B6-95E8-127F4C984779");
inline const GuidBytes Brotli = Guid("3D532050-5CDA-4FD0-879E-0F7F630D5AFB");
// The files that list what the DXE and the PEI dispatcher start first.
inline const GuidBytes DxeAPrioriFile = Guid("FC510EE7-FFDC-11D4-BD41-0080C73C8881");
inline const GuidBytes PeiAPrioriFile = Guid("1B45CC0A-156A-428A-AF62-49864DA0E6E6");

// Section types and file types used by the tests.
inline constexpr std::uint8_t Compression = 0x01, GuidDefined = 0x02, Pe32 = 0x10, Te = 0x12,
                              UserInterface = 0x15, VolumeImage = 0x17, Raw = 0x19;
inline constexpr std::uint8_t FreeformFile = 0x02, DriverFile = 0x07, VolumeImageFile = 0x0B;

Bytes Pattern(std::size_t Length, std::uint8_t Seed = 0);
// Bytes that read as x86 code with near calls (E8) and jumps (E9) every few bytes, their 32-bit
// displacements small enough, forwards and backwards, that the x86 branch filter converts them.
Bytes X86Code(std::size_t Length, std::uint8_t Seed = 0);

// The least that passes for a PE image: "MZ", and "PE\0\0" where e_lfanew points, then the
// COFF header's machine type and size of the optional header, the PE32+ optional header's Magic
// and Subsystem (a boot-service driver's, 11; an application's is 10); zeros to Length.
inline constexpr std::uint16_t BootServiceDriver = 11, Application = 10;
Bytes PeImage(std::uint16_t Machine = 0, std::size_t Length = 256,
              std::uint16_t Subsystem = BootServiceDriver);
// PeImage with a PE32 optional header: its Magic and the ImageBase it is linked for.
Bytes LinkedPeImage(std::uint32_t ImageBase, std::size_t Length = 256);
// A TE image: "VZ", its StrippedSize and the ImageBase it is linked for in the 40-byte TE header,
// zeros to Length. Its first byte is linked to lie at ImageBase + StrippedSize - 40.
Bytes TeImage(std::uint64_t ImageBase, std::uint16_t StrippedSize, std::size_t Length = 256);

// A section: the common header (or, when Extended or too long for 24 bits, the extended one)
// and Body.
Bytes Section(std::uint8_t Type, const Bytes &Body, bool Extended = false);
Bytes UiSection(const std::string &Name);
// A CRC32 GUIDed section of Payload; Tampered flips a payload bit after the CRC is taken.
Bytes Crc32Section(const Bytes &Payload, bool Tampered = false, bool Extended = false,
                   std::uint16_t Attributes = 0x03);
// A GUID-defined section: DataOffset points past SpecificHeader, then Payload.
Bytes GuidDefinedSection(const GuidBytes &Definition, std::uint16_t Attributes,
                         const Bytes &SpecificHeader, const Bytes &Payload, bool Extended = false);
// A compression section of compression type 0 (EFI_NOT_COMPRESSED): Content as it is.
Bytes UncompressedSection(const Bytes &Content);
// The properties of an LZMA stream (liblzma's defaults: 3/0/2 and 8 MiB) and its x86 filter.
struct LzmaFields {
  std::uint32_t Lc = 3, Lp = 0, Pb = 2;
  // As the properties claim it; the encoder takes at least LZMA_DICT_SIZE_MIN (4 KiB), as which
  // the format reads a smaller claim.
  std::uint32_t Dictionary = 8 << 20;
  bool X86 = false; // {D42AE6BD-...}: the x86 branch filter before LZMA
  // liblzma's preset for the rest: 0, a quarter of 6's time, where a test reads back only what
  // megabytes of content decode to.
  std::uint32_t Preset = 6;
};
// A compression section whose CompressionType is Type, of Data as it stands after the header.
Bytes CompressionSection(std::uint8_t Type, const Bytes &Data);
// An LZMA GUIDed section (liblzma's encoder) whose payload decodes to Content.
Bytes LzmaSection(const Bytes &Content, bool X86 = false);
Bytes LzmaSection(const Bytes &Content, const LzmaFields &Fields);
// The content of the LZMA GUIDed section Section (its whole bytes), decoded by liblzma under the
// section's own header: its properties, its size and, by its GUID, the x86 filter; Filtered false
// leaves the x86 filter out. Throws when it does not decode to exactly the size the header says.
Bytes LzmaContent(const Bytes &Section, bool Filtered = true);
// A compression section (CompressionType 1) of a standard-compression stream, and the GUIDed
// section that carries one; the tests give the stream.
Bytes CompressionSection(const Bytes &Stream, std::uint32_t UncompressedLength);
Bytes StandardCompressionSection(const Bytes &Stream);
// The builder's own standard-compression stream: Content (at most 65,535 bytes) in one block
// that sends each byte as a literal of its own 8 bits, with a position tree in the fields of the
// large-window variant (else EFI 1.1) that no match uses: one symbol, or with TwoPositionCodes
// two codes of one bit. The other variant reads that tree short or long and then each byte out
// of step: the stream decodes cleanly in both variants, to different bytes.
Bytes LiteralStandardCompression(const Bytes &Content, bool LargeWindow,
                                 bool TwoPositionCodes = false);
// A stream that both variants decode cleanly to sound section streams, each of 256 bytes: in EFI
// 1.1 a compression section (not compressed) of a RAW section, then a RAW section; in the large
// window two RAW sections. It is LiteralStandardCompression of the large-window content with two
// position codes, which the EFI 1.1 variant reads 4 bits short: its content is the other's
// shifted by a nibble, after the nibble 9.
struct TwoWayStream {
  Bytes Stream, Efi11Content, LargeWindowContent;
};
TwoWayStream AmbiguousStandardCompression();
// A Brotli GUIDed section (libbrotli's encoder, quality 11, a 4 MiB window) of Content.
Bytes BrotliSection(const Bytes &Content, std::uint64_t ScratchSize = 0x10000);
// Sections one after another, each on a 4-byte boundary.
Bytes Stream(const std::vector<Bytes> &Sections);

struct FileFields {
  GuidBytes Name = {};
  std::uint8_t Type = FreeformFile;
  bool ChecksumData = true;   // FFS_ATTRIB_CHECKSUM
  bool Large = false;         // FFS_ATTRIB_LARGE_FILE and the 32-byte header
  std::uint8_t Alignment = 0; // the 3-bit FFS_ATTRIB_DATA_ALIGNMENT value
  bool Alignment2 = false;    // FFS_ATTRIB_DATA_ALIGNMENT_2: the FFS3 alignments, 128 KiB on
  bool Fixed = false;         // FFS_ATTRIB_FIXED: the file may not move
  bool ErasePolarity = true;  // of the volume it goes into: the state bits are stored inverted
};
Bytes File(const FileFields &Fields, const Bytes &Data);

struct VolumeFields {
  GuidBytes FileSystem = Ffs2;
  GuidBytes Name = {};
  bool HasName = true;
  std::uint64_t Length = 64 * 1024;
  bool ErasePolarity = true;
  std::uint32_t Alignment = 4; // EFI_FVB2_ALIGNMENT: the volume's alignment is 2 to this power
  bool WeakAlignment = false;  // EFI_FVB2_WEAK_ALIGNMENT
  Bytes ExtensionEntries = {}; // after the extended header's 20 bytes, counted in its size
  // The extended header in the data of a pad file with a data checksum, right after the header
  // (the files then begin at 0x78, or further with extension entries).
  bool ExtHeaderInPadFile = false;
  // A pad file before each file whose data alignment its 8-byte boundary does not meet: the
  // first that makes room for the pad file's header.
  bool PadForAlignment = false;
  Bytes TopFile = {}; // the volume top file, at the very end, with a pad file before it if needed
};
// A volume of the files, each on an 8-byte boundary, then free space to Length.
Bytes Volume(const VolumeFields &Fields, const std::vector<Bytes> &Files);
// A pad file of Size bytes in all: named all ones, no data checksum, erased data.
Bytes PadFile(std::size_t Size, bool ErasePolarity);
// A pad file that holds Data, as vendors' tools leave them: named all ones, with a data checksum.
Bytes DataPadFile(const Bytes &Data, bool ErasePolarity = true);
// An extension entry EFI_FV_EXT_TYPE_USED_SIZE_TYPE: the bytes of the volume in use.
Bytes UsedSizeEntry(std::uint32_t UsedSize);
// The data alignment that the attributes of an FFS file ask.
std::size_t DataAlignment(std::uint8_t Attributes);

// One region of a flash image with a flash descriptor: its number (0 the descriptor, 1 BIOS,
// 2 ME, 3 GbE, 4 platform data, ...), its first and last byte (on 4 KiB boundaries, as the
// descriptor counts), and what it holds from its base (0xFF after).
struct FlashRegion {
  unsigned Number = 0;
  std::uint64_t Base = 0;
  std::uint64_t Limit = 0;
  Bytes Content = {};
};
// What the register of an unused region reads: base 0x7FFF and limit 0, or, as older
// descriptors have it, base and limit 0x7FFF.
inline constexpr std::uint32_t UnusedRegion = 0x00007FFF, OldUnusedRegion = 0x7FFF7FFF;
// A flash image of Size bytes, 0xFF where nothing is written, that starts with a flash
// descriptor (signature 0x0FF0A55A at 0x10, FLMAP0 and FLMAP1, the region section at 0x40 with
// 16 region registers, every one not named reading Unused) and holds each region's content at
// its base, as much of it as lies inside the image.
Bytes FlashImage(std::size_t Size, const std::vector<FlashRegion> &Regions,
                 std::uint32_t Unused = UnusedRegion);

// Update capsules, from the UEFI layouts: EFI_CAPSULE_HEADER around a body; an FMP capsule's
// body (its header, the item offsets and the items); a payload item (its image header in
// version 1, 2 or 3, the update image and the vendor code); and the
// EFI_FIRMWARE_IMAGE_AUTHENTICATION that starts an authenticated update image.
inline const GuidBytes FmpCapsule = Guid("6DCBD5ED-E82D-4C44-BDA1-7194199AD92A");
inline const GuidBytes Pkcs7CertType = Guid("4AAFD29D-68DF-49EE-8AA9-347D375665A7");
struct CapsuleFields {
  GuidBytes Id = FmpCapsule;
  std::uint32_t Flags = 0x00010000; // persist across reset
  std::uint32_t HeaderSize = 32;    // the header's 28 bytes and 4 zero bytes
  // CapsuleImageSize; zero: the header and the body.
  std::uint32_t ImageSize = 0;
};
Bytes Capsule(const CapsuleFields &Fields, const Bytes &Body);
// The item offsets follow the items as laid out one after another, unless Offsets gives them.
Bytes FmpBody(const std::vector<Bytes> &Drivers, const std::vector<Bytes> &Payloads,
              const std::vector<std::uint64_t> &Offsets = {});
struct PayloadFields {
  std::uint32_t Version = 3;
  GuidBytes ImageType = Guid("C0DE0000-0001-4000-8000-00000000CAFE");
  std::uint8_t ImageIndex = 1;
  std::uint64_t HardwareInstance = 0;
  std::uint64_t CapsuleSupport = 0; // bit 0: the image starts with its authentication
  Bytes VendorCode = {};
  std::uint32_t ImageSizeAdded = 0; // added to UpdateImageSize, to make it lie
};
Bytes FmpPayload(const PayloadFields &Fields, const Bytes &Image);
// The authentication with Certificate as CertData: dwLength its header and the certificate,
// plus LengthAdded.
Bytes FmpAuthentication(std::uint64_t MonotonicCount, const Bytes &Certificate,
                        std::uint32_t LengthAdded = 0);
// The bytes a payload's signature covers: the image after the authentication, then the count.
Bytes SignedData(const Bytes &Image, std::uint64_t MonotonicCount);

Bytes Concat(const std::vector<Bytes> &Parts);
// GUIDs one after another, as an a-priori file's raw section lists them.
Bytes GuidList(const std::vector<GuidBytes> &Ids);

} // namespace ImageBuilder
