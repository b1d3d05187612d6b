// SPDX-License-Identifier: MIT
// The PE writer: turns a linked RISC-V 64 ELF position-independent executable into the PE32+
// image that UEFI firmware loads. The link lays code and data out at the addresses the image
// will have (ELF addresses are the image's RVAs); the writer takes the executable sections as
// .text, the other loaded ones as .data, and turns every R_RISCV_RELATIVE dynamic relocation into
// a DIR64 base relocation. Whatever a UEFI loader could not honour (another relocation, imports,
// a PLT, TLS, constructors, an interpreter, code and data that share a page) is refused with
// the reason: the image is written whole or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace PeWriter {

inline constexpr std::uint16_t SubsystemEfiApplication = 10;
inline constexpr std::uint16_t SubsystemEfiBootServiceDriver = 11;

struct Options {
  std::uint16_t Subsystem = SubsystemEfiBootServiceDriver;
  std::uint16_t MajorImageVersion = 0;
  std::uint16_t MinorImageVersion = 0;
};

// The image, or, when Error is not empty, why the ELF file cannot become one.
struct Result {
  std::vector<std::uint8_t> Image;
  std::string Error;
};

Result WritePeImage(std::span<const std::uint8_t> Elf, const Options &Choices);

} // namespace PeWriter
