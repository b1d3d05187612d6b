// SPDX-License-Identifier: MIT
// Update capsules read as elements: the capsule header, an FMP capsule's items, a payload's image
// header and authentication, and the flash image inside walked as any other; every size that
// does not fit is a problem at its place, and the rest is still read.

#include "CapsuleSignature.h"
#include "ImageBuilder.h"
#include "ParseAndScan.h"
#include "SectionBody.h"
#include "TestSigning.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace Crc32Tests {

namespace {

namespace ib = ImageBuilder;
namespace fs = std::filesystem;
using FwImage::Element;
using FwImage::ElementKind;

const ib::GuidBytes CapsuleVolumeName = ib::Guid("CA950000-0001-4000-8000-000000000001");
const ib::GuidBytes CapsuleFileName = ib::Guid("CA950000-0002-4000-8000-000000000001");

// The flash image most tests in this suite wrap: one 0x4000-byte volume with one driver file,
// whose PE32 section sits inside a CRC32 section. A full walk must therefore count exactly one
// volume and one CRC32 section, and tests that expect those counts depend on this shape.
ib::Bytes CapsuleFlashImage() {
  return ib::Volume({.Name = CapsuleVolumeName, .Length = 0x4000},
                    {ib::File({.Name = CapsuleFileName, .Type = ib::DriverFile},
                              ib::Crc32Section(ib::Section(ib::Pe32, ib::PeImage(0x8664))))});
}

// Searches depth first and tests Node itself before its children, so the match is the earliest in
// tree order, and a search from a payload cannot stray into its siblings. Returns null when
// nothing matches. The pointer leads into the searched tree, so the parsed image must outlive it.
const Element *FirstOfKind(const Element &Node, ElementKind Kind) {
  if (Node.Kind == Kind) {
    return &Node;
  }
  for (const Element &Child : Node.Children) {
    if (const Element *Found = FirstOfKind(Child, Kind)) {
      return Found;
    }
  }
  return nullptr;
}

// Every problem of the tree, as text.
std::string CapsuleProblems(const Parsed &Read) {
  // One problem per line, so a test can search for a fragment of the text or print the whole list
  // when it fails.
  std::string Text;
  for (const FwImage::Finding &Problem : Read.Report.Problems) {
    Text += Problem.What + "\n";
  }
  return Text;
}

} // namespace

TEST(Capsule, FmpCapsuleShowsItsDriverAndPayloadAndWalksTheImageInside) {
  const ib::Bytes Image = CapsuleFlashImage();
  const ib::Bytes Driver = ib::PeImage(0xAA64, 512);
  // The flags value is 0x00010000 (persist across reset) plus 0x00040000 (initiate reset), the one
  // pairing in which the second flag is allowed. Hardware instance 7 and three vendor bytes are
  // unusual enough that a field read from the wrong place would show.
  const ib::Bytes Data = ib::Capsule(
      {.Flags = 0x00050000},
      ib::FmpBody({Driver},
                  {ib::FmpPayload({.HardwareInstance = 7, .VendorCode = {1, 2, 3}}, Image)}));
  const Parsed Read = ParseAndScan(Data);
  EXPECT_TRUE(Read.Report.Clean()) << CapsuleProblems(Read);
  EXPECT_EQ(Read.Report.Volumes, 1U);
  ASSERT_EQ(Read.Report.Crc32Sections.size(), 1U);
  EXPECT_EQ(Read.Report.Crc32Sections[0].Facts.Verdict, FwImage::Crc32Verdict::Match);

  const Element &Capsule = Read.Image.Root.Children.at(0);
  ASSERT_EQ(Capsule.Kind, ElementKind::Capsule);
  ASSERT_TRUE(Capsule.Capsule);
  EXPECT_TRUE(Capsule.Capsule->Fmp);
  EXPECT_EQ(Capsule.Capsule->Flags, 0x00050000U);
  EXPECT_EQ(FwImage::CapsuleFlagNames(Capsule.Capsule->Flags),
            (std::vector<std::string>{"persist across reset", "initiate reset"}));
  // Offsets count from the start of the FMP header, not of the capsule. That header takes 8 bytes
  // plus 8 for each item's offset, so with a driver and a payload the first item lies at 8 + 2 * 8
  // = 24 and the second right after the driver.
  EXPECT_EQ(Capsule.Capsule->ItemOffsets, (std::vector<std::uint64_t>{24, 24 + Driver.size()}));

  const Element *Embedded = FirstOfKind(Capsule, ElementKind::EmbeddedDriver);
  ASSERT_NE(Embedded, nullptr);
  EXPECT_EQ(Embedded->Item->Machine, 0xAA64);
  EXPECT_TRUE(
      std::equal(Embedded->Bytes.begin(), Embedded->Bytes.end(), Driver.begin(), Driver.end()));

  const Element *Payload = FirstOfKind(Capsule, ElementKind::Payload);
  ASSERT_NE(Payload, nullptr);
  EXPECT_EQ(Payload->Item->Version, 3U);
  EXPECT_EQ(Payload->Item->ImageIndex, 1);
  EXPECT_EQ(Payload->Item->HardwareInstance, 7U);
  EXPECT_EQ(Payload->Item->VendorCodeSize, 3U);
  // The payload does not set the authentication bit in its capsule support field, so its image
  // must be taken as starting directly after the image header.
  EXPECT_FALSE(Payload->Item->Authentication);
  const Element *Inner = FirstOfKind(*Payload, ElementKind::Image);
  ASSERT_NE(Inner, nullptr);
  // Comparing the exact range shows that the three vendor code bytes are split off as an element
  // of their own and not counted into the image.
  EXPECT_TRUE(std::equal(Inner->Bytes.begin(), Inner->Bytes.end(), Image.begin(), Image.end()));
  EXPECT_EQ(FirstOfKind(*Payload, ElementKind::VendorCode)->Bytes.size(), 3U);
  // The volume is the first thing in the image, so both must report the same offset. This holds
  // only while nested elements use the same origin for their offsets as their parent.
  EXPECT_EQ(FirstOfKind(*Inner, ElementKind::Volume)->Offset,
            static_cast<std::uint64_t>(Inner->Offset));
}

// Versions 1 and 2 of the image header lack the later fields; the image is found after each.
TEST(Capsule, EveryImageHeaderVersionIsRead) {
  for (const std::uint32_t Version : {1U, 2U, 3U}) {
    const Parsed Read = ParseAndScan(ib::Capsule(
        {}, ib::FmpBody({}, {ib::FmpPayload({.Version = Version}, CapsuleFlashImage())})));
    EXPECT_TRUE(Read.Report.Clean()) << Version << ": " << CapsuleProblems(Read);
    const Element *Payload = FirstOfKind(Read.Image.Root, ElementKind::Payload);
    ASSERT_NE(Payload, nullptr);
    // A field that the header version does not have must be absent, not zero: hardware instance
    // came with version 2 and capsule support with version 3.
    EXPECT_EQ(Payload->Item->HardwareInstance.has_value(), Version >= 2) << Version;
    EXPECT_EQ(Payload->Item->CapsuleSupport.has_value(), Version >= 3) << Version;
    EXPECT_EQ(Read.Report.Volumes, 1U) << Version;
  }
}

// A capsule of another GUID whose body is a volume or a flash image with a descriptor.
TEST(Capsule, OtherCapsulesAroundAVolumeOrAFlashImageAreWalked) {
  const ib::Bytes Volume = CapsuleFlashImage();
  // The volume fills only the first 0x4000 bytes of region 1, which runs from 0x1000 to 0xFFFF
  // inclusive, so the walk also has to get past the rest of the region without reporting a
  // problem.
  const ib::Bytes Flash =
      ib::FlashImage(0x10000, {{0, 0x0, 0xFFF, {}}, {1, 0x1000, 0xFFFF, Volume}});
  for (const ib::Bytes &Body : {Volume, Flash}) {
    const Parsed Read =
        ParseAndScan(ib::Capsule({.Id = ib::Guid("CA950000-00FF-4000-8000-000000000001")}, Body));
    EXPECT_TRUE(Read.Report.Clean()) << CapsuleProblems(Read);
    EXPECT_EQ(Read.Report.Volumes, 1U);
    const Element &Capsule = Read.Image.Root.Children.at(0);
    EXPECT_EQ(Capsule.Kind, ElementKind::Capsule);
    EXPECT_FALSE(Capsule.Capsule->Fmp);
    const Element *Found = FirstOfKind(Capsule, ElementKind::Volume);
    ASSERT_NE(Found, nullptr);
    // Offsets count from the start of the input. The builder's capsule header takes 32 bytes here,
    // so a bare volume lies at 32, and one in the flash image's region at 32 + 0x1000 = 0x1020.
    EXPECT_EQ(Found->Offset, Body == Volume ? 32U : 32U + 0x1000);
  }
}

TEST(Capsule, AuthenticatedPayloadRecordsItsCertificateAndWalksTheImageAfterIt) {
  const ib::Bytes Image = CapsuleFlashImage();
  // Arbitrary bytes are enough here, since parsing only has to delimit the certificate; its
  // contents matter first when the signature is checked.
  const ib::Bytes Certificate = ib::Pattern(300, 3);
  const ib::Bytes Data = ib::Capsule(
      {}, ib::FmpBody(
              {}, {ib::FmpPayload({.CapsuleSupport = 1},
                                  ib::Concat({ib::FmpAuthentication(42, Certificate), Image}))}));
  const Parsed Read = ParseAndScan(Data);
  EXPECT_TRUE(Read.Report.Clean()) << CapsuleProblems(Read);
  const Element *Payload = FirstOfKind(Read.Image.Root, ElementKind::Payload);
  ASSERT_NE(Payload, nullptr);
  ASSERT_TRUE(Payload->Item->Authentication);
  const FwImage::AuthenticationFacts &Auth = *Payload->Item->Authentication;
  EXPECT_EQ(Auth.MonotonicCount, 42U);
  // The length covers the certificate's own 24-byte header and its data, 24 + 300 = 324, but not
  // the monotonic count in front of it.
  EXPECT_EQ(Auth.Length, 24U + Certificate.size());
  EXPECT_EQ(Auth.CertType, FwImage::Pkcs7CertType);
  // Parsing never gives a verdict on the signature; that takes a separate call to
  // CheckCapsuleSignatures with the certificates to trust.
  EXPECT_EQ(Auth.Signature, FwImage::SignatureVerdict::NotChecked);
  EXPECT_TRUE(std::equal(Auth.Certificate.begin(), Auth.Certificate.end(), Certificate.begin(),
                         Certificate.end()));
  EXPECT_TRUE(std::equal(Auth.Signed.begin(), Auth.Signed.end(), Image.begin(), Image.end()));
  EXPECT_EQ(Read.Report.Volumes, 1U);
}

// One damaged capsule and the complaint it must cause. Name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct CapsuleFault {
  const char *Name;
  ib::Bytes Data;
  const char *Problem; // a piece of the problem's text
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without
// it, a failure would print the raw contents of the struct.
void PrintTo(const CapsuleFault &Fault, std::ostream *Out) {
  *Out << Fault.Name;
}

std::vector<CapsuleFault> CapsuleFaults() {
  const ib::Bytes Image = CapsuleFlashImage();
  const ib::Bytes Payload = ib::FmpPayload({}, Image);
  const ib::Bytes Driver = ib::PeImage(0x8664);
  ib::Bytes CutShort = ib::Capsule({}, ib::FmpBody({}, {Payload}));
  // The header still states the full size, so CapsuleImageSize now runs 16 bytes past the input.
  CutShort.resize(CutShort.size() - 16);
  // Each entry breaks one rule and leaves the rest valid. The last argument of FmpBody replaces
  // the computed offsets: with one item the FMP header is 8 + 8 = 16 bytes, so offset 8 points
  // into it. ImageSizeAdded and the last argument of FmpAuthentication are added to the true
  // lengths: Image.size() + 1 makes the certificate end one byte past the payload.
  return {
      {"CapsuleImageSizePastTheInput", CutShort, "CapsuleImageSize"},
      {"HeaderSizeBelowTheHeader", ib::Capsule({.HeaderSize = 20}, ib::FmpBody({}, {Payload})),
       "HeaderSize 0x14 (20 bytes) is less than the capsule header's 28"},
      {"ItemOffsetsOutOfOrder",
       ib::Capsule({}, ib::FmpBody({Driver}, {Payload}, {24 + Driver.size(), 24})),
       "item 1's offset 0x18 is not after item 0's"},
      {"ItemOffsetPastTheBody", ib::Capsule({}, ib::FmpBody({}, {Payload}, {0x100000})),
       "item 0's offset 0x100000 runs past the FMP capsule's"},
      {"ItemOffsetInTheHeader", ib::Capsule({}, ib::FmpBody({}, {Payload}, {8})),
       "lies in the FMP header"},
      {"ImageSizePastTheItem",
       ib::Capsule({}, ib::FmpBody({}, {ib::FmpPayload({.ImageSizeAdded = 1}, Image)})),
       "run past the item's"},
      {"CertificateLengthPastThePayload",
       ib::Capsule(
           {}, ib::FmpBody({}, {ib::FmpPayload({.CapsuleSupport = 1},
                                               ib::Concat({ib::FmpAuthentication(1, ib::Pattern(64),
                                                                                 Image.size() + 1),
                                                           Image}))})),
       "runs past the"},
      {"ImageHeaderVersionUnknown",
       ib::Capsule({}, ib::FmpBody({}, {ib::FmpPayload({.Version = 4}, Image)})),
       "is not one of 1 to 3"},
      {"ResetWithoutPersisting", ib::Capsule({.Flags = 0x00040000}, ib::FmpBody({}, {Payload})),
       "initiate reset without persist across reset"},
      {"DriverThatIsNoPeImage", ib::Capsule({}, ib::FmpBody({ib::Pattern(64)}, {Payload})),
       "embedded driver 0 is not a PE image"},
      {"ImageWithoutVolumes",
       ib::Capsule({}, ib::FmpBody({}, {ib::FmpPayload({}, ib::Pattern(256))})),
       "holds no flash descriptor and no firmware volume"},
  };
}

class CapsuleFaultTest : public ::testing::TestWithParam<CapsuleFault> {};

TEST_P(CapsuleFaultTest, IsAProblemAndTheRestIsKept) {
  const Parsed Read = ParseAndScan(GetParam().Data);
  EXPECT_FALSE(Read.Report.Clean());
  EXPECT_NE(CapsuleProblems(Read).find(GetParam().Problem), std::string::npos)
      << CapsuleProblems(Read);
  // Whatever the fault, the capsule stays the first child of the root, so a damaged capsule is
  // still recognized as one and not read as a plain image.
  EXPECT_EQ(Read.Image.Root.Children.at(0).Kind, ElementKind::Capsule);
}

INSTANTIATE_TEST_SUITE_P(Capsule, CapsuleFaultTest, ::testing::ValuesIn(CapsuleFaults()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A capsule that its sizes leave unopened still has the header that was read: its HeaderSize,
// at least the header's 28 bytes, within the input.
TEST(Capsule, UnopenedCapsuleKeepsTheSizeOfItsHeader) {
  const ib::Bytes Body = ib::FmpBody({}, {ib::FmpPayload({}, CapsuleFlashImage())});
  ib::Bytes CutShort = ib::Capsule({.HeaderSize = 48}, Body);
  CutShort.resize(CutShort.size() - 16);
  const ib::Bytes HeaderCut(CutShort.begin(), CutShort.begin() + 20);
  // Three ways to settle the header's size. 48 is stated and fits, so it stands although the
  // capsule's end is cut off. 20 is below the minimum, so 28 is used. In the last case 48 is
  // stated but only 20 bytes exist, so the input's end is the limit; those 20 bytes just hold the
  // GUID and the HeaderSize field.
  const std::pair<ib::Bytes, std::uint64_t> Cases[] = {
      {CutShort, 48},
      {ib::Capsule({.HeaderSize = 20}, Body), 28},
      {HeaderCut, 20},
  };
  for (const auto &[Data, HeaderSize] : Cases) {
    const Parsed Read = ParseAndScan(Data);
    const Element &Capsule = Read.Image.Root.Children.at(0);
    ASSERT_EQ(Capsule.Kind, ElementKind::Capsule);
    EXPECT_FALSE(Capsule.NotOpened.empty());
    EXPECT_EQ(FwImage::OwnHeaderSize(Capsule), HeaderSize);
    // The body must not be interpreted once the sizes are found wrong, even though its GUID says
    // FMP.
    EXPECT_FALSE(Capsule.Capsule->FmpHeaderRead);
  }
}

// Only the FMP GUID, or a body that starts with firmware, makes a capsule: other input is read
// as before.
TEST(Capsule, InputThatOnlyResemblesACapsuleIsNotOne) {
  // The header is well formed, but its GUID is not the FMP one and its body is a filler pattern,
  // so neither of the two signs of a capsule is there.
  ib::Bytes Header =
      ib::Capsule({.Id = ib::Guid("CA950000-00FF-4000-8000-000000000002")}, ib::Pattern(512));
  const Parsed Read = ParseAndScan(Header);
  EXPECT_FALSE(FwImage::HoldsFirmware(Read.Image.Root));
}

} // namespace Crc32Tests

namespace Crc32Tests {

namespace {

// Two test keys for the suite, made once: the signer's and another one.
class CapsuleSignatureTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from sharing a directory,
    // where one's teardown would delete the other's keys.
    Directory =
        fs::temp_directory_path() / ("crc32-capsule-signature-" + std::to_string(::getpid()));
    fs::create_directories(Directory);
    Signer = ib::MakeTestKey(Directory, "signer");
    Other = ib::MakeTestKey(Directory, "other");
  }
  static void TearDownTestSuite() { fs::remove_all(Directory); }

  static FwImage::TrustedCertificates Trusting(const ib::TestKey &Key) {
    std::ifstream File(Key.Certificate, std::ios::binary);
    // Both iterators are of a type that cannot become a byte, so the braces select the range
    // constructor and the whole file is read, not a list of two elements.
    const ib::Bytes Pem{std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
    // Reading certificates yields either the set or a text saying why not; std::get throws on the
    // text, so a broken test key fails the test at once.
    return std::get<FwImage::TrustedCertificates>(FwImage::ReadTrustedCertificates(Pem));
  }

  // The verdict on the one payload of a capsule whose update image is Signed.
  static FwImage::AuthenticationFacts Checked(const ib::Bytes &Signed,
                                              const FwImage::TrustedCertificates &Trust,
                                              std::uint64_t CapsuleSupport = 1) {
    // Image is not const because CheckCapsuleSignatures records its verdict in the tree, where it
    // is then looked up. In CapsuleSupport, bit 0 says the payload starts with its authentication
    // and bit 1 that a dependency expression comes with it, so 3 means both.
    FwImage::FirmwareImage Image = FwImage::ParseImage(ib::Capsule(
        {}, ib::FmpBody({}, {ib::FmpPayload({.CapsuleSupport = CapsuleSupport}, Signed)})));
    FwImage::CheckCapsuleSignatures(Image.Root, Trust);
    const Element *Payload = FirstOfKind(Image.Root, ElementKind::Payload);
    // A missing payload or authentication gives default facts instead of a null dereference, so
    // the caller's expectations fail and not the process.
    return Payload && Payload->Item->Authentication ? *Payload->Item->Authentication
                                                    : FwImage::AuthenticationFacts{};
  }

  // Static because SetUpTestSuite runs once, before any test object exists. The tests share these
  // and must leave them unchanged.
  static inline fs::path Directory;
  static inline ib::TestKey Signer;
  static inline ib::TestKey Other;
};

TEST_F(CapsuleSignatureTest, ValidOnlyOverThePayloadAndCountByTheTrustedKey) {
  const ib::Bytes Image = CapsuleFlashImage();
  const ib::Bytes Signed = ib::SignedUpdateImage(Image, 9, Signer, Directory);
  const FwImage::AuthenticationFacts Good = Checked(Signed, Trusting(Signer));
  EXPECT_EQ(Good.Signature, FwImage::SignatureVerdict::Valid) << Good.SignatureWhy;

  // The same bytes as above with only the trusted certificate exchanged, so the verdict can differ
  // for no other reason than the key.
  const FwImage::AuthenticationFacts ByAnother = Checked(Signed, Trusting(Other));
  EXPECT_EQ(ByAnother.Signature, FwImage::SignatureVerdict::Invalid);
  EXPECT_NE(ByAnother.SignatureWhy.find("does not verify"), std::string::npos)
      << ByAnother.SignatureWhy;

  // The count is signed with the image: a capsule replayed with a higher count is refused.
  ib::Bytes Recounted = Signed;
  // The authentication starts with the 64-bit monotonic count, little-endian, so its first byte
  // alone turns 9 into 10.
  Recounted[0] = 10;
  EXPECT_EQ(Checked(Recounted, Trusting(Signer)).Signature, FwImage::SignatureVerdict::Invalid);
  // So is a changed image, even one the firmware would read without a fault.
  ib::Bytes Changed = Signed;
  // Flipping a bit, unlike storing a fixed value, is sure to change the byte. It is the last one
  // of the image, so the signature must cover the payload to its very end.
  Changed.back() ^= 0x01;
  EXPECT_EQ(Checked(Changed, Trusting(Signer)).Signature, FwImage::SignatureVerdict::Invalid);

  // A dependency expression after the authentication, which leaves the image unopened, is
  // signed with it: the signature is checked all the same.
  const ib::Bytes WithDependency = ib::SignedUpdateImage(ib::Concat({ib::Bytes{0x0D}, Image}), 9,
                                                         Signer, Directory); // the expression's END
  EXPECT_EQ(Checked(WithDependency, Trusting(Signer), 3).Signature,
            FwImage::SignatureVerdict::Valid);
  // Repeating the check with the wrong key shows that the payload left unopened is really verified
  // and not simply accepted.
  EXPECT_EQ(Checked(WithDependency, Trusting(Other), 3).Signature,
            FwImage::SignatureVerdict::Invalid);
}

// A certificate whose dwLength runs past the image is not read: its signature is not checked,
// with why, and nothing says it is invalid or valid.
TEST_F(CapsuleSignatureTest, CertificateThatDoesNotFitStaysNotChecked) {
  const ib::Bytes Image = CapsuleFlashImage();
  // The stated length is 24 + 64 + Image.size() + 1, one byte more than certificate and image
  // together provide.
  const FwImage::AuthenticationFacts Read =
      Checked(ib::Concat({ib::FmpAuthentication(1, ib::Pattern(64), Image.size() + 1), Image}),
              Trusting(Signer));
  EXPECT_FALSE(Read.Read);
  EXPECT_EQ(Read.Signature, FwImage::SignatureVerdict::NotChecked);
  EXPECT_EQ(Read.SignatureWhy, "its authentication cannot be read");
}

TEST_F(CapsuleSignatureTest, CertificateDataThatIsNoSignatureIsInvalidAndACertificateFileIsNeeded) {
  // Here the certificate's length fits, so it can be read and the check goes ahead; it is the 200
  // bytes of pattern that fail to decode. That gives Invalid, where a certificate that cannot be
  // read stays NotChecked.
  const ib::Bytes Garbage =
      ib::Concat({ib::FmpAuthentication(1, ib::Pattern(200)), CapsuleFlashImage()});
  const FwImage::AuthenticationFacts Read = Checked(Garbage, Trusting(Signer));
  EXPECT_EQ(Read.Signature, FwImage::SignatureVerdict::Invalid);
  EXPECT_NE(Read.SignatureWhy.find("not a DER PKCS7 SignedData"), std::string::npos);
  // Text without any certificate must come back as an error message. An empty trust set instead
  // would make every capsule look wrongly signed and hide the real cause.
  EXPECT_TRUE(std::holds_alternative<std::string>(
      FwImage::ReadTrustedCertificates(ib::Bytes{'n', 'o', 'n', 'e'})));
}

} // namespace

} // namespace Crc32Tests
