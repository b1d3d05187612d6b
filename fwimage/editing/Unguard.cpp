// SPDX-License-Identifier: MIT
#include "Unguard.h"

#include "Layout.h"
#include "ParseContext.h"
#include "Scan.h"
#include "SectionBody.h"

#include "Pi/PiDependency.h"
#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <algorithm>

namespace FwImage {

namespace {

// PUSH CRC32_SECTION_GUID, and then the opcodes that follow it.
Bytes PushCrc32(std::initializer_list<EFI_DEP_OPCODE> Then) {
  Bytes Push(1 + Crc32Section.Bytes.size() + Then.size());
  Push[0] = EFI_DEP_PUSH;
  std::copy(Crc32Section.Bytes.begin(), Crc32Section.Bytes.end(), Push.begin() + 1);
  // Placed by counting back from the end: with a 16-byte GUID and two opcodes the buffer is 19
  // bytes, and they land at 17 and 18.
  std::copy(Then.begin(), Then.end(), Push.end() - static_cast<std::ptrdiff_t>(Then.size()));
  return Push;
}

// The expression that guard was given, from the one it wrote: nothing for a driver that had no
// dependency section, or an error for a form guard does not write.
OrError<std::optional<Bytes>> ExpressionBeforeGuard(const Bytes &Expression) {
  std::vector<Guid> Assumed = ArchitecturalProtocols();
  Assumed.push_back(Crc32Section);
  // Must come before the suffix test: the GUID is last in this list, so the expression also ends
  // in PUSH, AND, END and would come back as a written-out list of architectural protocols instead
  // of no section.
  if (Expression == DepexAllOf(Assumed)) {
    return std::optional<Bytes>();
  }
  // DepexAlsoRequiring replaces a plain TRUE by the push alone, so a push alone leads back to
  // TRUE.
  if (Expression == PushCrc32({EFI_DEP_END})) {
    return std::optional<Bytes>(DepexTrue());
  }
  const Bytes Suffix = PushCrc32({EFI_DEP_AND, EFI_DEP_END});
  if (Expression.size() > Suffix.size() &&
      std::equal(Suffix.rbegin(), Suffix.rend(), Expression.rbegin())) {
    // PUSH A, END was guarded as PUSH A, PUSH CRC32_SECTION_GUID, AND, END. Cutting the suffix
    // removes the closing END too, so it is put back.
    Bytes Before(Expression.begin(), Expression.end() - static_cast<std::ptrdiff_t>(Suffix.size()));
    Before.push_back(EFI_DEP_END);
    return std::optional<Bytes>(Before);
  }
  if (DepexRequires(Expression, Crc32Section)) {
    return EditError{"its dependency expression requires CRC32_SECTION_GUID in a form that guard "
                     "does not write, so what it was before cannot be told"};
  }
  // No push of the GUID was found, or the expression does not decode: it is kept byte for byte.
  return std::optional<Bytes>(Expression);
}

// The dependency sections that the dispatcher may read for Node's file: its own, at any depth
// of encapsulation (not in the files of a volume image).
void CollectDependencies(const Element &Node, std::vector<const Element *> &Found) {
  for (const Element &Child : Node.Children) {
    if (Child.Kind != ElementKind::Section) {
      continue;
    }
    if (Child.Type == EFI_SECTION_DXE_DEPEX) {
      Found.push_back(&Child);
    }
    CollectDependencies(Child, Found);
  }
}

// What unguarding File changes: each of its CRC32 sections taken off (their sections stay where
// they were), and each dependency expression given back the form it had before guard. An error
// for a CRC32 section that does not match, or an expression whose earlier form cannot be told;
// nothing changes for a file that is not guarded.
std::optional<EditError> PlanUnguard(const Element &File, Replacements &Changes,
                                     Unwrappings &Unwrap) {
  const std::vector<const Element *> Guards = GuardsOf(File);
  for (const Element *Guard : Guards) {
    if (Guard->Crc32->Verdict != Crc32Verdict::Match) {
      return EditError{
          std::string("its CRC32 section's verdict is ") + Crc32VerdictName(Guard->Crc32->Verdict) +
          (Guards.size() > 1
               ? " (the one at " + HexText(Guard->Offset) +
                     (Guard->Space ? " inside " + Guard->Space->Text() : std::string()) + ")"
               : std::string()) +
          ": unguarded, nothing would tell that its content is not what was guarded"};
    }
  }
  if (Guards.empty()) {
    return std::nullopt;
  }
  std::vector<const Element *> Dependencies;
  CollectDependencies(File, Dependencies);
  for (const Element *Depex : Dependencies) {
    const ByteSpan Body = Depex->Bytes.subspan(SectionBodyOffset(*Depex));
    const Bytes Expression(Body.begin(), Body.end());
    OrError<std::optional<Bytes>> Before = ExpressionBeforeGuard(Expression);
    if (const EditError *Error = std::get_if<EditError>(&Before)) {
      return *Error;
    }
    const std::optional<Bytes> &Earlier = std::get<std::optional<Bytes>>(Before);
    if (!Earlier) {
      Changes[Depex] = Bytes(); // the section leaves the stream
    } else if (*Earlier != Expression) {
      Changes[Depex] = MakeSection(EFI_SECTION_DXE_DEPEX, {}, *Earlier);
    }
  }
  Unwrap.insert(Guards.begin(), Guards.end());
  return std::nullopt;
}

} // namespace

FileEdit UnguardFiles(const FirmwareImage &Image, const std::vector<FileChoice> &Names,
                      bool AllOfName) {
  FileEdit Outcome{Bytes(), {}, {}, {}};
  const auto Files = FilesToEdit(Image, Names, AllOfName);
  if (const EditError *Error = std::get_if<EditError>(&Files)) {
    Outcome.Image = *Error;
    return Outcome;
  }
  Replacements Changes;
  Unwrappings Unwrap;
  for (const Element *File : std::get<std::vector<const Element *>>(Files)) {
    if (!IsGuarded(*File)) {
      Outcome.Notes.push_back(FileLabel(*File) + " is not guarded: left alone");
      continue;
    }
    if (std::optional<EditError> Error = PlanUnguard(*File, Changes, Unwrap)) {
      Outcome.Image = EditError{FileLabel(*File) + " cannot be unguarded: " + Error->Message};
      Outcome.Notes.clear();
      return Outcome;
    }
    Outcome.Changed.push_back(File);
  }
  Outcome.Image = Unwrap.empty() ? OrError<Bytes>(Original(Image.Root))
                                 : RebuildWith(Image, Changes, {}, Unwrap, &Outcome.Encoded);
  if (Failed(Outcome.Image)) {
    Outcome.Changed.clear();
    Outcome.Notes.clear();
    Outcome.Encoded.clear();
  }
  return Outcome;
}

} // namespace FwImage
