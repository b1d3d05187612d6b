// SPDX-License-Identifier: MIT
// crc32-section on update capsules: tree and scan walk the image in an FMP capsule's payload,
// extract takes out its payload's image and its embedded drivers, and the edits refuse a capsule
// rather than write one whose sizes or signature no longer hold.

#include "ImageBuilder.h"
#include "TestSigning.h"
#include "ToolFixture.h"

#include <nlohmann/json.hpp>

namespace Crc32Tests {

namespace {

namespace ib = ImageBuilder;
using Json = nlohmann::json;

const std::string CapsuleToolFileText = "CA950000-0002-4000-8000-000000000002";

class CapsuleCommandTest : public SectionToolTest {
protected:
  void SetUp() override {
    SectionToolTest::SetUp();
    Image = ib::Volume({.Name = ib::Guid("CA950000-0001-4000-8000-000000000002"), .Length = 0x4000},
                       {ib::File({.Name = ib::Guid(CapsuleToolFileText), .Type = ib::DriverFile},
                                 ib::Crc32Section(ib::Section(ib::Pe32, ib::PeImage(0x8664))))});
    Driver = ib::PeImage(0x8664, 512);
    WriteFile("update.cap",
              ib::Capsule({}, ib::FmpBody({Driver}, {ib::FmpPayload({.ImageIndex = 2}, Image)})));
  }

  // bare.fd, the image alone; signed.cap, the image in a payload that Signer signed with the
  // monotonic count 5; plan.json, a plan that unguards its file.
  void WriteSignedCapsuleAndPlan(const ib::TestKey &Signer) {
    WriteFile("bare.fd", Image);
    WriteFile("signed.cap",
              ib::Capsule({}, ib::FmpBody({}, {ib::FmpPayload({.CapsuleSupport = 1},
                                                              ib::SignedUpdateImage(
                                                                  Image, 5, Signer, Directory))})));
    const std::string Plan =
        R"([{"command": "unguard", "arguments": ["--file", ")" + CapsuleToolFileText + R"("]}])";
    WriteFile("plan.json", ib::Bytes(Plan.begin(), Plan.end()));
  }

  ib::Bytes Image;
  ib::Bytes Driver;
};

TEST_F(CapsuleCommandTest, ScanAndTreeWalkThePayloadsImage) {
  ASSERT_EQ(Run({"scan", PathOf("update.cap")}), ToolSuccess) << Out.str() << Err.str();
  EXPECT_NE(Out.str().find("1 CRC32 GUIDed section, 0 problems"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("place:          FMP capsule > payload 0 > volume CA950000-0001"),
            std::string::npos)
      << Out.str();

  ASSERT_EQ(Run({"tree", PathOf("update.cap")}), ToolSuccess) << Out.str();
  for (const char *Piece :
       {"\n  capsule 6DCBD5ED-E82D-4C44-BDA1-7194199AD92A (FMP capsule) at 0x0 size ",
        "flags 0x10000 (persist across reset)", "FMP version 1, 1 embedded driver, 1 payload",
        "\n    embedded-driver 0 at 0x38 size 0x200 PE image for x64 (machine 0x8664)\n",
        "\n    payload 0 at 0x238 ", "index 2", "\n      image at 0x268 ", "\n        volume "}) {
    EXPECT_NE(Out.str().find(Piece), std::string::npos) << Piece << "\n" << Out.str();
  }
  EXPECT_EQ(Run({"inspect", PathOf("update.cap")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("an FMP update capsule (1 embedded driver, 1 payload), not a section"),
            std::string::npos)
      << Out.str();
  ASSERT_EQ(Run({"tree", "--json", PathOf("update.cap")}), ToolSuccess);
  const Json Capsule = Json::parse(Out.str())["tree"]["children"][0];
  EXPECT_EQ(Capsule["kind"], "capsule");
  EXPECT_EQ(Capsule["capsule"]["fmp"]["item_offsets"], Json({24, 24 + Driver.size()}));
  EXPECT_EQ(Capsule["children"][1]["item"]["image_index"], 2);
}

// A capsule whose CapsuleImageSize runs past the input is not opened: its header is shown as
// read, and its FMP header, which was not read, not shown as if it held no items.
TEST_F(CapsuleCommandTest, UnopenedCapsuleShowsItsHeaderAndNoFmpHeader) {
  ib::Bytes CutShort = ReadFile("update.cap");
  CutShort.pop_back();
  WriteFile("cut.cap", CutShort);
  EXPECT_EQ(Run({"tree", PathOf("cut.cap")}), ToolSectionRejected);
  for (const char *Piece : {" header 0x20\n", "capsule image size 0x4268\n      not opened"}) {
    EXPECT_NE(Out.str().find(Piece), std::string::npos) << Piece << "\n" << Out.str();
  }
  EXPECT_EQ(Out.str().find("FMP version"), std::string::npos) << Out.str();
  EXPECT_EQ(Run({"tree", "--json", PathOf("cut.cap")}), ToolSectionRejected);
  const Json Capsule = Json::parse(Out.str())["tree"]["children"][0];
  EXPECT_EQ(Capsule["header_size"], 32);
  EXPECT_TRUE(Capsule["capsule"]["fmp"].is_null()) << Capsule.dump();
  EXPECT_EQ(Run({"inspect", PathOf("cut.cap")}), ToolSectionRejected);
  EXPECT_NE(Out.str().find("an FMP update capsule (its FMP header not read)"), std::string::npos)
      << Out.str();
}

TEST_F(CapsuleCommandTest, ExtractTakesOutThePayloadsImageAndTheEmbeddedDriver) {
  ASSERT_EQ(Run({"extract", "--capsule-payload", "0", PathOf("update.cap"), PathOf("image.fd")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(ReadFile("image.fd"), Image);
  ASSERT_EQ(Run({"extract", "--embedded-driver", "0", PathOf("update.cap"), PathOf("driver.efi")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(ReadFile("driver.efi"), Driver);
  // What is inside the payload's image is found as in any image.
  ASSERT_EQ(Run({"extract", "--file", CapsuleToolFileText, PathOf("update.cap"), PathOf("f.ffs")}),
            ToolSuccess)
      << Err.str();
}

TEST_F(CapsuleCommandTest, ExtractAndTheEditsRefuseWhatIsNotThere) {
  struct Refusal {
    std::vector<std::string> Arguments;
    const char *Says;
  };
  WriteFile("bare.fd", Image);
  ib::Bytes CutShort = ReadFile("update.cap");
  CutShort.pop_back();
  WriteFile("cut.cap", CutShort);
  const Refusal Refusals[] = {
      {{"extract", "--capsule-payload", "1", PathOf("update.cap"), PathOf("x")},
       "the FMP capsule has 1 payload, numbered from 0: there is no payload 1"},
      // Its sizes leave the FMP header unread: how many payloads it has is not known.
      {{"extract", "--capsule-payload", "0", PathOf("cut.cap"), PathOf("x")},
       "the FMP capsule's items cannot be read (scan says why), so its payload 0 cannot be found"},
      {{"extract", "--embedded-driver", "0", "--region", "bios", PathOf("update.cap"), PathOf("x")},
       "take the item alone"},
      {{"guard", "--extraction-provided", "--sign-key", PathOf("k"), "--file", CapsuleToolFileText,
        PathOf("update.cap"), PathOf("x")},
       "--sign-key KEY and --sign-cert CERT go together"},
      {{"guard", "--extraction-provided", "--unsigned-output", "--file", CapsuleToolFileText,
        PathOf("bare.fd"), PathOf("x")},
       "is no capsule"},
  };
  for (const Refusal &Case : Refusals) {
    EXPECT_EQ(Run(Case.Arguments), ToolUsageOrIoError) << Case.Says;
    EXPECT_NE(Err.str().find(Case.Says), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("x")));
  }
}

// scan --trust checks the payload's signature: valid by the signer's certificate, invalid by
// another's (exit status 1), and not checked without a certificate, which is no verdict.
TEST_F(CapsuleCommandTest, ScanTrustChecksThePayloadsSignature) {
  const ib::TestKey Signer = ib::MakeTestKey(Directory, "signer");
  const ib::TestKey Other = ib::MakeTestKey(Directory, "other");
  WriteFile("signed.cap",
            ib::Capsule({}, ib::FmpBody({}, {ib::FmpPayload({.CapsuleSupport = 1},
                                                            ib::SignedUpdateImage(Image, 3, Signer,
                                                                                  Directory))})));
  struct Expected {
    std::vector<std::string> Trust;
    int Status;
    const char *Says;
  };
  const Expected Cases[] = {
      {{},
       ToolSuccess,
       "  signature not checked: no trusted certificate was given (--trust CERT)\n"
       "    place:          FMP capsule > payload 0\n"},
      {{"--trust", Signer.Certificate}, ToolSuccess, "  signature valid\n"},
      {{"--trust", Other.Certificate},
       ToolSectionRejected,
       "  signature invalid: it does not verify"},
  };
  for (const Expected &Case : Cases) {
    std::vector<std::string> Arguments = {"scan"};
    Arguments.insert(Arguments.end(), Case.Trust.begin(), Case.Trust.end());
    Arguments.push_back(PathOf("signed.cap"));
    EXPECT_EQ(Run(Arguments), Case.Status) << Out.str() << Err.str();
    EXPECT_NE(Out.str().find(Case.Says), std::string::npos) << Case.Says << "\n" << Out.str();
    EXPECT_NE(Out.str().find("    count:          3 (MonotonicCount)\n"), std::string::npos);
  }
  ASSERT_EQ(Run({"scan", "--json", "--trust", Signer.Certificate, PathOf("signed.cap")}),
            ToolSuccess);
  EXPECT_EQ(Json::parse(Out.str())["images"][0]["signatures"][0]["signature"], "valid");
  EXPECT_EQ(Run({"scan", "--trust", PathOf("update.cap"), PathOf("signed.cap")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("holds no X.509 certificate"), std::string::npos) << Err.str();
}

// An edit inside a capsule's payload edits its image as the same edit edits the bare image, and
// the capsule is written back around it.
TEST_F(CapsuleCommandTest, EditInsideACapsuleIsTheEditOfItsImage) {
  WriteFile("bare.fd", Image);
  const std::vector<std::string> Guard = {"unguard", "--file", CapsuleToolFileText};
  std::vector<std::string> Bare = Guard, Inside = Guard;
  Bare.insert(Bare.end(), {PathOf("bare.fd"), PathOf("bare-edited.fd")});
  Inside.insert(Inside.end(), {PathOf("update.cap"), PathOf("edited.cap")});
  ASSERT_EQ(Run(Bare), ToolSuccess) << Err.str();
  ASSERT_EQ(Run(Inside), ToolSuccess) << Err.str();
  ASSERT_EQ(Run({"extract", "--capsule-payload", "0", PathOf("edited.cap"), PathOf("inner.fd")}),
            ToolSuccess)
      << Err.str();
  EXPECT_EQ(ReadFile("inner.fd"), ReadFile("bare-edited.fd"));
  EXPECT_NE(ReadFile("inner.fd"), Image);
  ASSERT_EQ(Run({"extract", "--embedded-driver", "0", PathOf("edited.cap"), PathOf("driver.efi")}),
            ToolSuccess);
  EXPECT_EQ(ReadFile("driver.efi"), Driver);
}

// A signed payload: an edit is refused with the reason, unless it signs the payload anew (the
// count kept or given) or keeps the old signature knowingly; the items after it move with it.
TEST_F(CapsuleCommandTest, EditInsideASignedPayloadSignsItAnewOrIsRefused) {
  const ib::TestKey Signer = ib::MakeTestKey(Directory, "signer");
  const ib::TestKey Other = ib::MakeTestKey(Directory, "other");
  WriteFile("bare.fd", Image);
  const ib::Bytes VendorOnly = ib::FmpPayload({.ImageIndex = 3, .VendorCode = {7, 7, 7}}, {});
  WriteFile("signed.cap",
            ib::Capsule({}, ib::FmpBody({Driver}, {ib::FmpPayload({.CapsuleSupport = 1},
                                                                  ib::SignedUpdateImage(
                                                                      Image, 3, Signer, Directory)),
                                                   VendorOnly})));
  const std::vector<std::string> Edit = {"unguard", "--file", CapsuleToolFileText};
  const auto EditWith = [&](std::vector<std::string> Options, const std::string &Output) {
    std::vector<std::string> Arguments = Edit;
    Arguments.insert(Arguments.end(), Options.begin(), Options.end());
    Arguments.insert(Arguments.end(), {PathOf("signed.cap"), PathOf(Output)});
    return Run(Arguments);
  };
  EXPECT_EQ(EditWith({}, "refused.cap"), ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("payload 0 of the capsule is signed, and the edit changes its image, "
                           "which makes its signature invalid"),
            std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("refused.cap")));

  std::vector<std::string> Bare = Edit;
  Bare.insert(Bare.end(), {PathOf("bare.fd"), PathOf("bare-edited.fd")});
  ASSERT_EQ(Run(Bare), ToolSuccess) << Err.str();
  struct Signing {
    std::vector<std::string> Options;
    const char *Trusted;
    const char *Count;
    const char *Signature;
  };
  const Signing Cases[] = {
      {{"--sign-key", Other.Key, "--sign-cert", Other.Certificate},
       Other.Certificate.c_str(),
       "3",
       "  signature valid\n"},
      {{"--sign-key", Other.Key, "--sign-cert", Other.Certificate, "--monotonic-count", "0x10"},
       Other.Certificate.c_str(),
       "16",
       "  signature valid\n"},
      {{"--unsigned-output"}, Signer.Certificate.c_str(), "3", "  signature invalid"},
  };
  for (const Signing &Case : Cases) {
    ASSERT_EQ(EditWith(Case.Options, "edited.cap"), ToolSuccess) << Err.str();
    ASSERT_EQ(Run({"scan", "--trust", Case.Trusted, PathOf("edited.cap")}),
              std::string(Case.Signature).find("invalid") == std::string::npos
                  ? ToolSuccess
                  : ToolSectionRejected)
        << Out.str();
    EXPECT_NE(Out.str().find(Case.Signature), std::string::npos) << Out.str();
    EXPECT_NE(Out.str().find("    count:          " + std::string(Case.Count) + " "),
              std::string::npos)
        << Out.str();
    ASSERT_EQ(Run({"extract", "--capsule-payload", "0", PathOf("edited.cap"), PathOf("inner.fd")}),
              ToolSuccess);
    EXPECT_EQ(ReadFile("inner.fd"), ReadFile("bare-edited.fd"));
    ASSERT_EQ(Run({"tree", "--json", PathOf("edited.cap")}), ToolSuccess) << Out.str();
    const Json Capsule = Json::parse(Out.str())["tree"]["children"][0];
    EXPECT_EQ(Capsule["capsule"]["capsule_image_size"], ReadFile("edited.cap").size());
    EXPECT_EQ(Capsule["children"].back()["item"]["vendor_code_size"], 3);
  }
}

// apply edits a capsule's image as the edits do: one pass, the capsule put back once, a signed
// payload refused unless signed anew.
TEST_F(CapsuleCommandTest, ApplyEditsTheImageInACapsuleAndSignsItAnew) {
  const ib::TestKey Signer = ib::MakeTestKey(Directory, "signer");
  WriteSignedCapsuleAndPlan(Signer);
  EXPECT_EQ(Run({"apply", PathOf("plan.json"), PathOf("signed.cap"), PathOf("out.cap")}),
            ToolUsageOrIoError);
  EXPECT_NE(Err.str().find("is signed, and the edit changes its image"), std::string::npos)
      << Err.str();
  EXPECT_FALSE(fs::exists(PathOf("out.cap")));
  ASSERT_EQ(Run({"apply", "--sign-key", Signer.Key, "--sign-cert", Signer.Certificate,
                 PathOf("plan.json"), PathOf("signed.cap"), PathOf("out.cap")}),
            ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"scan", "--trust", Signer.Certificate, PathOf("out.cap")}), ToolSuccess)
      << Out.str();
  EXPECT_NE(Out.str().find("  signature valid\n"), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"unguard", "--file", CapsuleToolFileText, PathOf("bare.fd"), PathOf("bare.out")}),
            ToolSuccess);
  ASSERT_EQ(Run({"extract", "--capsule-payload", "0", PathOf("out.cap"), PathOf("inner.fd")}),
            ToolSuccess);
  EXPECT_EQ(ReadFile("inner.fd"), ReadFile("bare.out"));
}

// The key and the certificate that sign a payload are inputs as the image is, for the edits,
// apply and capsule alike: an output over either is refused and the file left as it was, and
// standard input is read for one of them only.
TEST_F(CapsuleCommandTest, SigningFilesAreInputsThatNoOutputOverwrites) {
  const ib::TestKey Signer = ib::MakeTestKey(Directory, "signer");
  WriteSignedCapsuleAndPlan(Signer);
  const ib::Bytes Key = ReadFile(Signer.Key), Certificate = ReadFile(Signer.Certificate);
  const std::vector<std::string> Signing = {"--sign-key", Signer.Key, "--sign-cert",
                                            Signer.Certificate};
  const std::vector<std::string> Unguard = {"unguard", "--file", CapsuleToolFileText};
  const std::vector<std::string> Apply = {"apply", PathOf("plan.json")};
  const std::vector<std::string> Make = {
      "capsule", "--image-type", "C0DE0000-0001-4000-8000-00000000CAFE", "--monotonic-count", "1"};
  for (const std::string &Output : {Signer.Key, Signer.Certificate}) {
    for (const auto &[Command, Image] :
         {std::pair{Unguard, PathOf("signed.cap")}, std::pair{Apply, PathOf("signed.cap")},
          std::pair{Make, PathOf("bare.fd")}}) {
      std::vector<std::string> Arguments = Command;
      Arguments.insert(Arguments.end(), Signing.begin(), Signing.end());
      Arguments.insert(Arguments.end(), {Image, Output});
      EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Command[0] << " over " << Output;
      EXPECT_NE(Err.str().find("is an input of this command"), std::string::npos) << Err.str();
      EXPECT_EQ(ReadFile(Signer.Key), Key);
      EXPECT_EQ(ReadFile(Signer.Certificate), Certificate);
    }
  }
  for (const std::vector<std::string> &Command : {Unguard, Apply}) {
    std::vector<std::string> Arguments = Command;
    Arguments.insert(Arguments.end(),
                     {"--sign-key", "-", "--sign-cert", Signer.Certificate, "-", PathOf("x.cap")});
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Command[0];
    EXPECT_NE(Err.str().find("standard input can be read only once, and IMAGE and --sign-key KEY "
                             "are both -"),
              std::string::npos)
        << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("x.cap")));
  }
}

// capsule makes an FMP capsule that scan walks back to the same image, signed as a firmware
// checks it; an edit inside it, signed anew, is the edit of the bare image.
TEST_F(CapsuleCommandTest, CapsuleMakesAnUpdateThatWalksBackToTheImage) {
  const ib::TestKey Signer = ib::MakeTestKey(Directory, "signer");
  WriteFile("bare.fd", Image);
  WriteFile("driver.efi", Driver);
  ASSERT_EQ(Run({"capsule", "--image-type", "C0DE0000-0001-4000-8000-00000000CAFE", "--index", "2",
                 "--hardware-instance", "0x10", "--embedded-driver", PathOf("driver.efi"),
                 "--sign-key", Signer.Key, "--sign-cert", Signer.Certificate, "--monotonic-count",
                 "7", PathOf("bare.fd"), PathOf("made.cap")}),
            ToolSuccess)
      << Err.str();
  EXPECT_NE(Err.str().find("signed with monotonic count 7"), std::string::npos) << Err.str();
  ASSERT_EQ(Run({"scan", "--trust", Signer.Certificate, PathOf("made.cap")}), ToolSuccess)
      << Out.str();
  EXPECT_NE(Out.str().find("  signature valid\n"), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"tree", "--json", PathOf("made.cap")}), ToolSuccess) << Out.str();
  const Json Capsule = Json::parse(Out.str())["tree"]["children"][0];
  EXPECT_EQ(Capsule["capsule"]["flags"], 0x50000);
  EXPECT_EQ(Capsule["capsule"]["header_size"], 32);
  const Json Payload = Capsule["children"][1]["item"];
  EXPECT_EQ(Payload["image_type"], "C0DE0000-0001-4000-8000-00000000CAFE");
  EXPECT_EQ(Payload["image_index"], 2);
  EXPECT_EQ(Payload["hardware_instance"], 16);
  EXPECT_EQ(Payload["capsule_support"], 1);
  EXPECT_EQ(Payload["authentication"]["monotonic_count"], 7);
  ASSERT_EQ(Run({"extract", "--capsule-payload", "0", PathOf("made.cap"), PathOf("inner.fd")}),
            ToolSuccess);
  EXPECT_EQ(ReadFile("inner.fd"), Image);

  ASSERT_EQ(Run({"unguard", "--sign-key", Signer.Key, "--sign-cert", Signer.Certificate, "--file",
                 CapsuleToolFileText, PathOf("made.cap"), PathOf("edited.cap")}),
            ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"unguard", "--file", CapsuleToolFileText, PathOf("bare.fd"), PathOf("bare.out")}),
            ToolSuccess);
  ASSERT_EQ(Run({"scan", "--trust", Signer.Certificate, PathOf("edited.cap")}), ToolSuccess)
      << Out.str();
  EXPECT_NE(Out.str().find("  signature valid\n"), std::string::npos) << Out.str();
  EXPECT_NE(Out.str().find("    count:          7 "), std::string::npos) << Out.str();
  ASSERT_EQ(Run({"extract", "--capsule-payload", "0", PathOf("edited.cap"), PathOf("inner.fd")}),
            ToolSuccess);
  EXPECT_EQ(ReadFile("inner.fd"), ReadFile("bare.out"));
}

TEST_F(CapsuleCommandTest, CapsuleRefusesWhatAFirmwareWouldRefuse) {
  const ib::TestKey Signer = ib::MakeTestKey(Directory, "signer");
  WriteFile("bare.fd", Image);
  WriteFile(
      "tampered.fd",
      ib::Volume({.Name = ib::Guid("CA950000-0001-4000-8000-000000000002"), .Length = 0x4000},
                 {ib::File({.Name = ib::Guid(CapsuleToolFileText), .Type = ib::DriverFile},
                           ib::Crc32Section(ib::Section(ib::Pe32, ib::PeImage(0x8664)), true))}));
  WriteFile("not-pe.efi", ib::Pattern(64));
  const std::string Type = "C0DE0000-0001-4000-8000-00000000CAFE";
  struct Refusal {
    std::vector<std::string> Arguments;
    const char *Says;
  };
  const Refusal Refusals[] = {
      {{"--image-type", Type, PathOf("tampered.fd")},
       "does not scan clean (a CRC32 GUIDed section"},
      {{"--image-type", Type, PathOf("update.cap")}, "is a capsule already"},
      {{"--image-type", Type, "--embedded-driver", PathOf("not-pe.efi"), PathOf("bare.fd")},
       "embedded driver 0 is not a PE image"},
      {{"--image-type", Type, "--sign-key", Signer.Key, "--sign-cert", Signer.Certificate,
        PathOf("bare.fd")},
       "a signed payload needs --monotonic-count N"},
      {{"--image-type", Type, "--header-version", "1", "--sign-key", Signer.Key, "--sign-cert",
        Signer.Certificate, "--monotonic-count", "1", PathOf("bare.fd")},
       "a signed payload needs an image header of version 3"},
      {{"--image-type", Type, "--flags", "0x40000", PathOf("bare.fd")},
       "initiate reset without persist across reset"},
      {{PathOf("bare.fd")}, "capsule needs --image-type GUID"},
  };
  for (const Refusal &Case : Refusals) {
    std::vector<std::string> Arguments = {"capsule"};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    Arguments.push_back(PathOf("x.cap"));
    EXPECT_EQ(Run(Arguments), ToolUsageOrIoError) << Case.Says;
    EXPECT_NE(Err.str().find(Case.Says), std::string::npos) << Err.str();
    EXPECT_FALSE(fs::exists(PathOf("x.cap")));
  }
}

} // namespace

} // namespace Crc32Tests
