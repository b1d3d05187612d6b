// SPDX-License-Identifier: MIT
#include "ParseAndScan.h"

#include "HostBootServices.h"

#include <gtest/gtest.h>

namespace Crc32Tests {

namespace {

// Every element's children cover its bytes after the header, and decoded bytes are covered by
// the children decoded from them.
void ExpectChildrenCoverTheirParents(const FwImage::Element &Node) {
  if (Node.Decoded && !Node.Children.empty()) {
    ImageBuilder::Bytes Rebuilt;
    for (const FwImage::Element &Child : Node.Children) {
      const ImageBuilder::Bytes Part = FwImage::Rebuild(Child);
      Rebuilt.insert(Rebuilt.end(), Part.begin(), Part.end());
    }
    EXPECT_TRUE(Rebuilt == *Node.Decoded) << "decoded bytes of the section at " << Node.Offset;
  }
  for (const FwImage::Element &Child : Node.Children) {
    ExpectChildrenCoverTheirParents(Child);
  }
}

} // namespace

Parsed ParseAndScan(const ImageBuilder::Bytes &Data) {
  HostBootServices Services(false);
  Parsed Result{FwImage::ParseImage(Data), {}};
  FwImage::CheckCrc32SectionsWithDriver(Result.Image.Root);
  Result.Report = FwImage::ScanTree(Result.Image.Root);
  EXPECT_TRUE(FwImage::Rebuild(Result.Image.Root) == Data) << "the round trip is not exact";
  ExpectChildrenCoverTheirParents(Result.Image.Root);
  return Result;
}

} // namespace Crc32Tests
