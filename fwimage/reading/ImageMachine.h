// SPDX-License-Identifier: MIT
// The processor that the PE32 and TE images of a firmware image are built for, from the machine
// type of their headers, so that a file for one processor is not put among another's; and the
// subsystem they declare, so that an application does not take a driver's place.
#pragma once

#include "FirmwareImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace FwImage {

// One PE32, PIC or TE section's image: its machine type, or why it cannot be read.
struct ImageMachine {
  std::uint16_t Machine = 0;
  std::string Unreadable; // empty when Machine was read
};

// Nothing for a section that holds no image (any other type).
std::optional<ImageMachine> SectionImageMachine(const Element &Section);
// The image as a section of SectionType holds it: a TE image, or else a PE one.
ImageMachine ReadImageMachine(std::span<const std::uint8_t> Image, std::uint8_t SectionType);

// The address that the image's first byte is linked to lie at in memory: a PE image's
// ImageBase (its headers come first); for a TE image, whose header takes the place of the
// StrippedSize bytes of PE headers, ImageBase + StrippedSize - the size of the TE header.
// Nothing when the headers cannot be read.
std::optional<std::uint64_t> ImageLinkedAddress(std::span<const std::uint8_t> Image,
                                                std::uint8_t SectionType);

// The processor that runs images of Machine: the machine types of one processor (32-bit Arm's
// ARM, Thumb and ARMv7 forms) give one value. EFI byte code runs on every processor: nothing.
std::optional<std::uint16_t> ProcessorOf(std::uint16_t Machine);

// "x64 (machine 0x8664)", "machine 0x1234".
std::string MachineText(std::uint16_t Machine);

// The subsystems that UEFI images declare: what a firmware loads the image as.
inline constexpr std::uint16_t SubsystemEfiApplication = 10;
inline constexpr std::uint16_t SubsystemEfiBootServiceDriver = 11;
inline constexpr std::uint16_t SubsystemEfiRuntimeDriver = 12;

// One image's subsystem, from a PE image's optional header (PE32 or PE32+) or a TE header, or
// why it cannot be read.
struct ImageSubsystem {
  std::uint16_t Subsystem = 0;
  std::string Unreadable; // empty when Subsystem was read
};
ImageSubsystem ReadImageSubsystem(std::span<const std::uint8_t> Image, std::uint8_t SectionType);

bool IsDriverSubsystem(std::uint16_t Subsystem); // a boot-service or a runtime driver
// Whether an image of subsystem New can take the place of one of Old: both applications, both
// drivers, or else the same subsystem.
bool SameSubsystemKind(std::uint16_t Old, std::uint16_t New);
// "an EFI application (subsystem 10)", "a boot-service driver (subsystem 11)", "a runtime
// driver (subsystem 12)", "an image of subsystem 13".
std::string SubsystemText(std::uint16_t Subsystem);

} // namespace FwImage
