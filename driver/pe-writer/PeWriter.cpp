// SPDX-License-Identifier: MIT
#include "PeWriter.h"

#include "ElfFile.h"
#include "PeLayout.h"
#include "Relocations.h"

#include <algorithm>

namespace PeWriter {

// Runs as one pass that stops at the first error and returns it with an empty image. The ELF file
// is parsed and checked, its loaded sections are sorted into a code and a data group, and each
// group's bytes are gathered, patched and wrapped as a PE section. The order matters: patching
// needs the gathered bytes, trimming the raw data needs the patched ends, and the base-relocation
// blocks need the order in which ApplyRelocations leaves the relocations.
Result WritePeImage(std::span<const std::uint8_t> Bytes, const Options &Choices) {
  const ByteView Elf(Bytes);
  ElfFile File;
  std::vector<Relocation> Relocations;
  if (std::string Error = ReadSections(Elf, File); !Error.empty()) {
    return {{}, Error};
  }
  // The list is built before the loop starts, so all five calls run even when the first one fails,
  // and the earliest error in this order is reported. Each check must therefore cope with a file
  // that the others would refuse.
  for (std::string Error :
       {CheckSegments(Elf, File), CheckSectionKinds(File), CheckDynamic(Elf, File),
        CheckSymbols(Elf, File), ReadRelocations(Elf, File, Relocations)}) {
    if (!Error.empty()) {
      return {{}, Error};
    }
  }
  if (std::string Error = CheckAbsoluteAddresses(Elf, File, Relocations); !Error.empty()) {
    return {{}, Error};
  }

  Group Text;
  Text.Name = ".text";
  Group Data;
  Data.Name = ".data";
  // These pointers, like those in the groups, point into File.Sections, which must not grow or
  // move from here on.
  std::vector<const ElfSection *> Loaded;
  for (const ElfSection &Section : File.Sections) {
    if (!(Section.Flags & FlagAlloc) || IsLinkMetadata(Section) || Section.Size == 0) {
      continue;
    }
    if (std::string Error = CheckLoadedSection(Elf, Section); !Error.empty()) {
      return {{}, Error};
    }
    Loaded.push_back(&Section);
    (Section.Flags & FlagExecute ? Text : Data).Sections.push_back(&Section);
  }
  if (std::string Error = CheckNoOverlap(Loaded); !Error.empty()) {
    return {{}, Error};
  }
  if (Text.Sections.empty()) {
    return {{}, "no executable section: the image would hold no code"};
  }
  std::vector<Group *> Groups = {&Text};
  if (!Data.Sections.empty()) {
    Groups.push_back(&Data);
  }
  for (Group *Each : Groups) {
    if (std::string Error = Gather(Elf, *Each); !Error.empty()) {
      return {{}, Error};
    }
  }
  // Ends are rounded up to whole pages, and either group may come first. Code ending at 0x2345
  // occupies its page up to 0x3000, so data starting at 0x2000 is refused and data starting at
  // 0x3000 passes.
  if (Groups.size() == 2 && Data.Start < RoundUp(Text.End, SectionAlignment) &&
      Text.Start < RoundUp(Data.End, SectionAlignment)) {
    return {{},
            "code and data share the pages from " + Hex(std::max(Text.Start, Data.Start)) +
                ": keeping code unwritable needs pages of its own for each"};
  }
  // The entry must lie inside one section, not in a gap between two. Subtracting the address, once
  // it is known not to exceed the entry, avoids a sum that could wrap.
  bool EntryInCode = false;
  for (const ElfSection *Section : Text.Sections) {
    EntryInCode = EntryInCode ||
                  (File.Entry >= Section->Address && File.Entry - Section->Address < Section->Size);
  }
  if (!EntryInCode) {
    return {{}, "the entry point " + Hex(File.Entry) + " lies outside the code (.text)"};
  }
  // Indexed like Groups: how far into each group the last patched byte reaches, 0 when nothing is
  // patched.
  std::vector<std::uint64_t> RelocatedEnds(Groups.size(), 0);
  if (std::string Error = ApplyRelocations(Relocations, Groups, RelocatedEnds); !Error.empty()) {
    return {{}, Error};
  }

  std::vector<PeSection> Sections;
  std::uint64_t ImageEnd = 0;
  for (std::size_t Index = 0; Index < Groups.size(); Index++) {
    const Group &Each = *Groups[Index];
    PeSection Section{Each.Name, Each.Start, Each.End - Each.Start,
                      RawData(Each, RelocatedEnds[Index]), Readable};
    if (&Each == &Text) {
      Section.Characteristics |= ContainsCode | Executable;
    } else {
      // Data that is all zero and unpatched has no raw bytes, so it takes up memory only.
      Section.Characteristics |=
          Section.Raw.empty() ? ContainsUninitializedData : ContainsInitializedData;
      Section.Characteristics |= Each.Writable ? Writable : 0;
    }
    // The maximum is needed because data may lie below the code; .reloc then starts on the first
    // page past both.
    ImageEnd = std::max(ImageEnd, RoundUp(Each.End, SectionAlignment));
    Sections.push_back(std::move(Section));
  }
  if (!Relocations.empty()) {
    std::vector<std::uint8_t> Blocks = RelocationBlocks(Relocations);
    const std::uint64_t Size = Blocks.size();
    Sections.push_back(PeSection{".reloc", ImageEnd, Size, std::move(Blocks),
                                 ContainsInitializedData | Discardable | Readable});
  }
  return {WritePe(Sections, File.Entry, Choices), {}};
}

} // namespace PeWriter
