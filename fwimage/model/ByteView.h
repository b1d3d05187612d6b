// SPDX-License-Identifier: MIT
// The one way the image parser reads untrusted bytes: a view that knows its length, hands out
// fields only when they lie wholly inside it, and narrows to sub-views that are checked the same
// way. Nothing read through it can go past the buffer it was made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace FwImage {

class ByteView {
public:
  ByteView() = default;
  explicit ByteView(std::span<const std::uint8_t> Bytes) : Bytes(Bytes) {}

  std::uint64_t size() const { return Bytes.size(); }
  bool empty() const { return Bytes.empty(); }
  const std::uint8_t *data() const { return Bytes.data(); }
  std::span<const std::uint8_t> span() const { return Bytes; }

  // Whether Length bytes at Offset lie inside the view, without overflow.
  bool Holds(std::uint64_t Offset, std::uint64_t Length) const {
    return Offset <= Bytes.size() && Length <= Bytes.size() - Offset;
  }

  // The Length bytes at Offset, or nothing when they do not lie inside.
  std::optional<ByteView> Sub(std::uint64_t Offset, std::uint64_t Length) const {
    if (!Holds(Offset, Length)) {
      return std::nullopt;
    }
    return ByteView(
        Bytes.subspan(static_cast<std::size_t>(Offset), static_cast<std::size_t>(Length)));
  }
  // Everything from Offset on (empty past the end).
  ByteView From(std::uint64_t Offset) const {
    return Offset >= Bytes.size() ? ByteView() : ByteView(Bytes.subspan(Offset));
  }

  // A little-endian field of Width bytes (1 to 8), or nothing when it does not lie inside.
  std::optional<std::uint64_t> Read(std::uint64_t Offset, unsigned Width) const {
    if (!Holds(Offset, Width)) {
      return std::nullopt;
    }
    std::uint64_t Value = 0;
    for (unsigned Index = Width; Index > 0; Index--) {
      Value = (Value << 8) | Bytes[Offset + Index - 1];
    }
    return Value;
  }
  std::optional<std::uint8_t> U8(std::uint64_t Offset) const {
    return Narrow<std::uint8_t>(Read(Offset, 1));
  }
  std::optional<std::uint16_t> U16(std::uint64_t Offset) const {
    return Narrow<std::uint16_t>(Read(Offset, 2));
  }
  std::optional<std::uint32_t> U24(std::uint64_t Offset) const {
    return Narrow<std::uint32_t>(Read(Offset, 3));
  }
  std::optional<std::uint32_t> U32(std::uint64_t Offset) const {
    return Narrow<std::uint32_t>(Read(Offset, 4));
  }
  std::optional<std::uint64_t> U64(std::uint64_t Offset) const { return Read(Offset, 8); }

  // Whether every byte is Value (true for an empty view). Free space runs to megabytes: each
  // byte is compared with the one before it by memcmp, at its speed.
  bool AllBytesAre(std::uint8_t Value) const {
    return Bytes.empty() || (Bytes[0] == Value &&
                             std::memcmp(Bytes.data(), Bytes.data() + 1, Bytes.size() - 1) == 0);
  }

private:
  template <typename T> static std::optional<T> Narrow(std::optional<std::uint64_t> Value) {
    return Value ? std::optional<T>(static_cast<T>(*Value)) : std::nullopt;
  }

  std::span<const std::uint8_t> Bytes;
};

} // namespace FwImage
