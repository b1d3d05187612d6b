// SPDX-License-Identifier: MIT
// Included first in every RISC-V 64 image's sources: a UEFI image is one module, so every
// symbol, declared or defined, is hidden. Position-independent code then reaches each one
// directly, relative to itself, where a symbol that another module might define would be
// reached through a GOT (-fvisibility=hidden covers definitions only, not declarations).
#pragma once
#pragma GCC visibility push(hidden)
