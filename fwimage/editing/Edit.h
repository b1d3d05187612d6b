// SPDX-License-Identifier: MIT
// Edits of a firmware image: elements replaced, files inserted into volumes, files guarded by
// CRC32. An edit gives the bytes of a new image; everything that encloses a change is written
// anew (sizes, checksums, CRCs, LZMA streams, the layout of files in their volume) and every
// other element keeps its bytes. Volumes keep their length: an edit that does not fit is
// refused.
#pragma once

#include "Guard.h"
#include "Insert.h"
#include "Rebuild.h"
#include "Remove.h"
#include "Replace.h"
#include "ReplaceRegion.h"
#include "Unguard.h"
