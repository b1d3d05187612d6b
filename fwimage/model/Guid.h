// SPDX-License-Identifier: MIT
// A GUID as the host model of firmware images holds it: its 16 bytes as they stand in the image,
// with the registry form ("8C8CE578-8A3D-4F1C-9935-896185C32DD3") for reading and writing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace FwImage {

struct Guid {
  std::array<std::uint8_t, 16> Bytes = {};

  static Guid FromBytes(const std::uint8_t *Data);
  // The registry form, with or without braces, in either case; nothing when it is not one.
  static std::optional<Guid> Parse(std::string_view Text);
  std::string Text() const;

  bool operator==(const Guid &) const = default;
};

// GUIDs that the model knows by name.
extern const Guid Ffs2FileSystem;
extern const Guid Ffs3FileSystem;
extern const Guid VariableStoreFileSystem;
extern const Guid VolumeTopFile;
extern const Guid Crc32Section;
extern const Guid LzmaSection;
extern const Guid LzmaX86Section;
// Standard compression in its larger-window variant, and Brotli.
extern const Guid StandardCompressionSection;
extern const Guid BrotliSection;
extern const Guid DxeAPrioriFile;
extern const Guid PeiAPrioriFile;
// A capsule whose body is an FMP capsule, and the PKCS7 type of a WIN_CERTIFICATE_UEFI_GUID.
extern const Guid FmpCapsule;
extern const Guid Pkcs7CertType;

// "LZMA", "CRC32", "FFS2", "volume top file", "DXE a-priori file" and the like for a known
// GUID; nothing for another.
std::optional<std::string> KnownGuidName(const Guid &Id);

// Whether Names holds Name.
bool Contains(const std::vector<Guid> &Names, const Guid &Name);

} // namespace FwImage
