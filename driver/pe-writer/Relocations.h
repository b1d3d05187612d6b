// SPDX-License-Identifier: MIT
// The image's relocations: the R_RISCV_RELATIVE dynamic relocations read from the ELF file, the
// check against the link's own relocations that every absolute address moves with the image,
// the sites patched in the gathered sections, and the base-relocation blocks written from them.
#pragma once

#include "ElfFile.h"
#include "PeLayout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace PeWriter {

// One R_RISCV_RELATIVE: the RVA it patches and the image-relative address it stores there.
struct Relocation {
  std::uint64_t Site = 0;
  std::uint64_t Addend = 0;
};

std::string ReadRelocations(ByteView Elf, const ElfFile &File, std::vector<Relocation> &Out);
// The link's own relocations, kept in the file (ld.lld --emit-relocs), are what shows an address
// that the code or data holds absolutely. Each such address into the image must be moved by the
// loader, so each 64-bit one needs its R_RISCV_RELATIVE; one in an instruction (HI20/LO12) or of
// 32 bits cannot be moved at all. An absolute symbol (a constant) moves with nothing. Without the
// link's relocations nothing of this could be checked: the file is refused.
std::string CheckAbsoluteAddresses(ByteView Elf, const ElfFile &File,
                                   const std::vector<Relocation> &Dynamic);
// Each relocation patches eight bytes that one section holds in the file, and no two patch the
// same bytes; the patched value is the address as linked, which the loader then moves.
std::string ApplyRelocations(std::vector<Relocation> &Relocations, std::vector<Group *> Groups,
                             std::vector<std::uint64_t> &RawEnds);
// The base-relocation blocks: one per 4 KiB page, each a page RVA, its size and one 16-bit
// DIR64 entry per site, padded to four bytes with an ABSOLUTE entry.
std::vector<std::uint8_t> RelocationBlocks(const std::vector<Relocation> &Relocations);

} // namespace PeWriter
