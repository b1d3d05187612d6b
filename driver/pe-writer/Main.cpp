// SPDX-License-Identifier: MIT
// pe-writer: the build's step from a linked RISC-V 64 ELF file to the UEFI image.
//   pe-writer [--application] --version MAJOR.MINOR INPUT.elf OUTPUT.efi
// Writes a boot service driver, or with --application an application. The output is written
// to a temporary file beside it and renamed: a refused input leaves no output behind.
#include "PeWriter.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// Larger than any image the writer accepts, so that no input grows the writer without bound.
constexpr std::streamoff LargestInput = 256 << 20;

int Usage() {
  std::cerr << "usage: pe-writer [--application] --version MAJOR.MINOR INPUT.elf OUTPUT.efi\n";
  return 2;
}

bool ParseVersion(const std::string &Text, PeWriter::Options &Choices) {
  unsigned Major = 0, Minor = 0;
  char End = 0;
  if (std::sscanf(Text.c_str(), "%u.%u%c", &Major, &Minor, &End) != 2 || Major > 0xFFFF ||
      Minor > 0xFFFF) {
    return false;
  }
  Choices.MajorImageVersion = static_cast<std::uint16_t>(Major);
  Choices.MinorImageVersion = static_cast<std::uint16_t>(Minor);
  return true;
}

} // namespace

int main(int Count, char **Arguments) {
  PeWriter::Options Choices;
  std::string Input, Output;
  bool Versioned = false;
  for (int Index = 1; Index < Count; Index++) {
    const std::string Argument = Arguments[Index];
    if (Argument == "--application") {
      Choices.Subsystem = PeWriter::SubsystemEfiApplication;
    } else if (Argument == "--version" && Index + 1 < Count) {
      if (!ParseVersion(Arguments[++Index], Choices)) {
        return Usage();
      }
      Versioned = true;
    } else if (Input.empty()) {
      Input = Argument;
    } else if (Output.empty()) {
      Output = Argument;
    } else {
      return Usage();
    }
  }
  if (!Versioned || Input.empty() || Output.empty()) {
    return Usage();
  }

  std::ifstream In(Input, std::ios::binary | std::ios::ate);
  if (!In || In.tellg() > LargestInput) {
    std::cerr << "pe-writer: " << Input << ": cannot be read, or larger than 256 MiB\n";
    return 1;
  }
  const std::streamoff Size = In.tellg();
  std::vector<std::uint8_t> Elf(static_cast<std::size_t>(Size));
  In.seekg(0);
  In.read(reinterpret_cast<char *>(Elf.data()), Size);
  if (!In) {
    std::cerr << "pe-writer: " << Input << ": cannot be read\n";
    return 1;
  }
  const PeWriter::Result Image = PeWriter::WritePeImage(Elf, Choices);
  if (!Image.Error.empty()) {
    std::cerr << "pe-writer: " << Input << ": " << Image.Error << "\n";
    return 1;
  }
  const std::string Temporary = Output + ".partial";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Image.Image.data()),
              static_cast<std::streamsize>(Image.Image.size()));
    if (!Out.flush()) {
      std::remove(Temporary.c_str());
      std::cerr << "pe-writer: " << Temporary << ": cannot be written\n";
      return 1;
    }
  }
  if (std::rename(Temporary.c_str(), Output.c_str()) != 0) {
    std::remove(Temporary.c_str());
    std::cerr << "pe-writer: " << Output << ": cannot be written\n";
    return 1;
  }
  return 0;
}
