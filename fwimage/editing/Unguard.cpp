// SPDX-License-Identifier: MIT
#include "Unguard.h"

#include "Layout.h"

#include "Pi/PiDependency.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>

namespace FwImage {

namespace {

constexpr std::uint64_t CommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);

// PUSH CRC32_SECTION_GUID, and then the opcodes that follow it.
Bytes PushCrc32(std::initializer_list<EFI_DEP_OPCODE> Then) {
  Bytes Push(1 + Crc32Section.Bytes.size() + Then.size());
  Push[0] = EFI_DEP_PUSH;
  std::copy(Crc32Section.Bytes.begin(), Crc32Section.Bytes.end(), Push.begin() + 1);
  std::copy(Then.begin(), Then.end(), Push.end() - static_cast<std::ptrdiff_t>(Then.size()));
  return Push;
}

// The expression that guard was given, from the one it wrote: nothing for a driver that had no
// dependency section, or an error for a form guard does not write.
OrError<std::optional<Bytes>> ExpressionBeforeGuard(const Bytes &Expression) {
  std::vector<Guid> Assumed = ArchitecturalProtocols();
  Assumed.push_back(Crc32Section);
  if (Expression == DepexAllOf(Assumed)) {
    return std::optional<Bytes>();
  }
  if (Expression == PushCrc32({EFI_DEP_END})) {
    return std::optional<Bytes>(DepexTrue());
  }
  const Bytes Suffix = PushCrc32({EFI_DEP_AND, EFI_DEP_END});
  if (Expression.size() > Suffix.size() &&
      std::equal(Suffix.rbegin(), Suffix.rend(), Expression.rbegin())) {
    Bytes Before(Expression.begin(), Expression.end() - static_cast<std::ptrdiff_t>(Suffix.size()));
    Before.push_back(EFI_DEP_END);
    return std::optional<Bytes>(Before);
  }
  if (DepexRequires(Expression, Crc32Section)) {
    return EditError{"its dependency expression requires CRC32_SECTION_GUID in a form that guard "
                     "does not write, so what it was before cannot be told"};
  }
  return std::optional<Bytes>(Expression);
}

// The file's sections unguarded, or an error; nothing when it is not guarded.
OrError<std::optional<Bytes>> Unguarded(const Element &File) {
  const Element *Crc32 = nullptr;
  std::optional<Bytes> Depex;
  std::size_t Others = 0;
  for (const Element &Child : File.Children) {
    if (Child.Kind != ElementKind::Section) {
      continue;
    }
    if (Child.Type == EFI_SECTION_DXE_DEPEX) {
      Depex = Bytes(Child.Bytes.begin() + CommonHeaderSize, Child.Bytes.end());
    } else {
      Others++;
      Crc32 = Child.Crc32 ? &Child : nullptr;
    }
  }
  if (Others != 1 || Crc32 == nullptr) {
    return std::optional<Bytes>();
  }
  if (Crc32->Crc32->Verdict != Crc32Verdict::Match) {
    return EditError{std::string("its CRC32 section's verdict is ") +
                     Crc32VerdictName(Crc32->Crc32->Verdict) +
                     ": unguarded, nothing would tell that its content is not what was guarded"};
  }
  std::vector<Bytes> Sections;
  if (Depex) {
    OrError<std::optional<Bytes>> Before = ExpressionBeforeGuard(*Depex);
    if (const EditError *Error = std::get_if<EditError>(&Before)) {
      return *Error;
    }
    if (const std::optional<Bytes> &Expression = std::get<std::optional<Bytes>>(Before)) {
      Sections.push_back(MakeSection(EFI_SECTION_DXE_DEPEX, {}, *Expression));
    }
  }
  for (const Element &Inner : Crc32->Children) {
    if (Inner.Kind == ElementKind::Section) {
      Sections.push_back(Original(Inner));
    }
  }
  return std::optional<Bytes>(MakeSectionStream(Sections));
}

} // namespace

FileEdit UnguardFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Names,
                      bool AllOfName) {
  FileEdit Outcome{Bytes(), {}, {}};
  const auto Files = FilesToEdit(Image, Names, AllOfName);
  if (const EditError *Error = std::get_if<EditError>(&Files)) {
    Outcome.Image = *Error;
    return Outcome;
  }
  Replacements Changes;
  for (const Element *File : std::get<std::vector<const Element *>>(Files)) {
    OrError<std::optional<Bytes>> Data = Unguarded(*File);
    if (const EditError *Error = std::get_if<EditError>(&Data)) {
      Outcome.Image = EditError{FileLabel(*File) + " cannot be unguarded: " + Error->Message};
      return Outcome;
    }
    const std::optional<Bytes> &Sections = std::get<std::optional<Bytes>>(Data);
    if (!Sections) {
      Outcome.Notes.push_back(FileLabel(*File) + " is not guarded: left alone");
      continue;
    }
    const std::uint8_t *Header = File->Bytes.data();
    OrError<Bytes> Made = MakeFile({*File->Id, File->Type,
                                    Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, Attributes)],
                                    Header[__builtin_offsetof(EFI_FFS_FILE_HEADER, State)]},
                                   *Sections, File->LargeFile);
    if (const EditError *Error = std::get_if<EditError>(&Made)) {
      Outcome.Image = *Error;
      return Outcome;
    }
    Changes[File] = std::move(std::get<Bytes>(Made));
    Outcome.Changed.push_back(File);
  }
  Outcome.Image =
      Changes.empty() ? OrError<Bytes>(Original(Image.Root)) : RebuildWith(Image, Changes);
  return Outcome;
}

} // namespace FwImage
