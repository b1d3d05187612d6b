// SPDX-License-Identifier: MIT
// apply as a command: the plan read and each step parsed by its command's own parser, a refused
// step named with nothing written, and the output what the commands one after another write.
// (The table of plans against the edits one after another is OnePassTest; Debian's OVMF, the
// manual's example.)

#include "ImageBuilder.h"
#include "ToolFixture.h"

#include <nlohmann/json.hpp>

namespace Crc32Tests {
namespace {

namespace ib = ImageBuilder;

const std::string ApplyDriverName = "2E7B3331-6FB5-4982-8E07-6E1EA48D63DD";

// A volume inside an LZMA section, with driver "Ram" in it; and the extraction driver's file.
ib::Bytes ApplyImage() {
  const ib::Bytes Inner = ib::Volume(
      {.Name = ib::Guid("A9910000-0002-4000-8000-000000000002"), .Length = 32 * 1024},
      {ib::File(
          {.Name = ib::Guid("A9910000-000A-4000-8000-00000000000A"), .Type = ib::DriverFile},
          ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664, 1024)), ib::UiSection("Ram")}))});
  return ib::Volume({.Name = ib::Guid("A9910000-0001-4000-8000-000000000001"), .Length = 64 * 1024},
                    {ib::File({.Name = ib::Guid("A9910000-000C-4000-8000-00000000000C"),
                               .Type = ib::VolumeImageFile},
                              ib::LzmaSection(ib::Section(ib::VolumeImage, Inner)))});
}

ib::Bytes ApplyDriverFile() {
  return ib::File({.Name = ib::Guid(ApplyDriverName), .Type = ib::DriverFile},
                  ib::Stream({ib::Section(ib::Pe32, ib::PeImage(0x8664, 300))}));
}

ib::Bytes PlanBytes(const std::string &Plan) {
  return ib::Bytes(Plan.begin(), Plan.end());
}

class ApplyCommandTest : public SectionToolTest {
protected:
  void SetUp() override {
    SectionToolTest::SetUp();
    WriteFile("image.fd", ApplyImage());
    WriteFile("driver.ffs", ApplyDriverFile());
  }
  std::string Plan(const std::string &Steps) {
    WriteFile("plan.json", PlanBytes(Steps));
    return PathOf("plan.json");
  }
};

const std::string InsertAndGuard =
    R"([{"command": "insert", "arguments": ["--volume", "A9910000-0002-4000-8000-000000000002",
                                            "DRIVER"]},
        {"command": "guard", "arguments": ["--file", "Ram"]}])";

std::string WithDriver(std::string Text, const std::string &Path) {
  return Text.replace(Text.find("DRIVER"), 6, Path);
}

// The guard alone is refused (nothing provides the extraction protocol); after the insert it is
// done, and the output is what insert and then guard write.
TEST_F(ApplyCommandTest, WritesWhatTheCommandsWriteOneAfterAnother) {
  ASSERT_EQ(Run({"guard", "--file", "Ram", PathOf("image.fd"), PathOf("alone.fd")}),
            ToolUsageOrIoError);
  ASSERT_EQ(Run({"insert", "--volume", "A9910000-0002-4000-8000-000000000002", PathOf("image.fd"),
                 PathOf("inserted.fd"), PathOf("driver.ffs")}),
            ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"guard", "--file", "Ram", PathOf("inserted.fd"), PathOf("chain.fd")}), ToolSuccess)
      << Err.str();
  ASSERT_EQ(Run({"apply", Plan(WithDriver(InsertAndGuard, PathOf("driver.ffs"))),
                 PathOf("image.fd"), PathOf("applied.fd")}),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("applied.fd") == ReadFile("chain.fd"));
  EXPECT_EQ(Err.str(), "crc32-section: step 1 (insert): inserted 1 file in volume "
                       "A9910000-0002-4000-8000-000000000002\n"
                       "crc32-section: step 2 (guard): guarded 1 of 1 file\n"
                       "crc32-section: applied 2 steps in one pass, 1 section encoded anew\n");
  // The plan from standard input, the driver's file named in it.
  ASSERT_EQ(Run({"apply", "-", PathOf("image.fd"), PathOf("piped.fd")},
                WithDriver(InsertAndGuard, PathOf("driver.ffs"))),
            ToolSuccess)
      << Err.str();
  EXPECT_TRUE(ReadFile("piped.fd") == ReadFile("chain.fd"));
}

// --json: each step as its command reports it, and the section encoded anew once, from its size
// in IMAGE to its size in OUTPUT, as insert found it and guard left it.
TEST_F(ApplyCommandTest, ReportsEachStepAndTheSectionsEncodedAnewOnce) {
  ASSERT_EQ(Run({"insert", "--json", "--volume", "A9910000-0002-4000-8000-000000000002",
                 PathOf("image.fd"), PathOf("inserted.fd"), PathOf("driver.ffs")}),
            ToolSuccess);
  const auto Inserted = nlohmann::json::parse(Out.str());
  ASSERT_EQ(Run({"guard", "--json", "--file", "Ram", PathOf("inserted.fd"), PathOf("chain.fd")}),
            ToolSuccess);
  const auto Guarded = nlohmann::json::parse(Out.str());
  ASSERT_EQ(Run({"apply", "--json", Plan(WithDriver(InsertAndGuard, PathOf("driver.ffs"))),
                 PathOf("image.fd"), PathOf("applied.fd")}),
            ToolSuccess)
      << Err.str();
  const auto Applied = nlohmann::json::parse(Out.str());
  ASSERT_EQ(Applied["steps"].size(), 2U);
  EXPECT_EQ(Applied["steps"][0]["step"], "step 1 (insert)");
  EXPECT_EQ(Applied["steps"][0]["files"], Inserted["files"]);
  EXPECT_EQ(Applied["steps"][1]["files"], Guarded["files"]);
  EXPECT_EQ(Applied["steps"][1]["volumes"], Guarded["volumes"]);
  ASSERT_EQ(Applied["lzma_sections"].size(), 1U);
  const auto &Once = Applied["lzma_sections"][0];
  EXPECT_EQ(Once["at"], Inserted["lzma_sections"][0]["at"]);
  EXPECT_EQ(Once["size_before"], Inserted["lzma_sections"][0]["size_before"]);
  EXPECT_EQ(Once["decoded_size_before"], Inserted["lzma_sections"][0]["decoded_size_before"]);
  EXPECT_EQ(Once["size_after"], Guarded["lzma_sections"][0]["size_after"]);
  EXPECT_EQ(Once["decoded_size_after"], Guarded["lzma_sections"][0]["decoded_size_after"]);
}

// The room of the volume that holds the LZMA section is known only once the section is encoded
// at the end: after the guard changed what it holds, a step's free space there is null, before
// and after, where the commands one after another say numbers that the pass cannot know.
TEST_F(ApplyCommandTest, SaysNoRoomOfAVolumeWhoseSectionWaitsToBeEncoded) {
  WriteFile("freeform.ffs", ib::File({.Name = ib::Guid("A9910000-000F-4000-8000-00000000000F")},
                                     ib::Stream({ib::Section(ib::Raw, ib::Pattern(40))})));
  std::string Steps = WithDriver(InsertAndGuard, PathOf("driver.ffs"));
  Steps.replace(Steps.rfind(']'), 1,
                R"(, {"command": "insert", "arguments": ["--volume",
                      "A9910000-0001-4000-8000-000000000001", ")" +
                    PathOf("freeform.ffs") + R"("]}])");
  ASSERT_EQ(Run({"apply", "--json", Plan(Steps), PathOf("image.fd"), PathOf("applied.fd")}),
            ToolSuccess)
      << Err.str();
  const auto Applied = nlohmann::json::parse(Out.str());
  ASSERT_EQ(Applied["steps"].size(), 3U);
  const auto &Outer = Applied["steps"][2]["volumes"][0];
  EXPECT_EQ(Outer["guid"], "A9910000-0001-4000-8000-000000000001");
  EXPECT_TRUE(Outer["free_before"].is_null()) << Outer;
  EXPECT_TRUE(Outer["free_after"].is_null()) << Outer;
  // Before any change inside the section, the volume's room is the command's.
  const auto &Inner = Applied["steps"][0]["volumes"][0];
  EXPECT_TRUE(Inner["free_before"].is_number()) << Inner;
}

// A refused step refuses the plan: the step named with its command's reason, nothing written
// and an output already there left as it was.
TEST_F(ApplyCommandTest, ARefusedStepIsNamedAndNothingIsWritten) {
  const std::string Refused =
      R"([{"command": "insert", "arguments": ["--volume", "A9910000-0002-4000-8000-000000000002",
                                              "DRIVER"]},
          {"command": "remove", "arguments": ["--file", "Ram"]},
          {"command": "guard", "arguments": ["--file", "Ram"]}])";
  EXPECT_EQ(Run({"apply", Plan(WithDriver(Refused, PathOf("driver.ffs"))), PathOf("image.fd"),
                 PathOf("out.fd")}),
            ToolUsageOrIoError);
  EXPECT_EQ(Err.str(), "crc32-section: step 3 (guard): no file \"Ram\" in the image\n");
  EXPECT_FALSE(fs::exists(PathOf("out.fd")));
  WriteFile("kept.fd", {1, 2, 3});
  EXPECT_EQ(Run({"apply", PathOf("plan.json"), PathOf("image.fd"), PathOf("kept.fd")}),
            ToolUsageOrIoError);
  EXPECT_TRUE(ReadFile("kept.fd") == ib::Bytes({1, 2, 3}));
}

// Each step's arguments are its command's, read by its parser, and what is wrong with them is
// said with the step before any edit; so is a plan that is not one.
TEST_F(ApplyCommandTest, APlanThatCannotBeDoneIsRefusedBeforeAnyEdit) {
  const struct {
    const char *Plan;
    const char *Said;
  } Cases[] = {
      {R"([{"command": "guard", "arguments": ["--fil", "Ram"]}])",
       "step 1 (guard): unknown option '--fil' for guard (see --help)"},
      {R"([{"command": "guard", "arguments": ["--file", "Ram", "image.fd", "out.fd"]}])",
       "step 1 (guard): guard takes no argument but its options: 'image.fd' (see --help)"},
      {R"([{"command": "guard", "arguments": ["--json", "--file", "Ram"]}])",
       "step 1 (guard): --json is apply's own: it reports every step (see --help)"},
      {R"([{"command": "replace", "arguments": ["--file", "Ram", "--section", "pe32",
                                                 "--with", "missing.efi"]}])",
       "cannot read 'missing.efi': No such file or directory"},
      {R"([{"command": "scan", "arguments": []}])",
       "plan 'PLAN': step 1's command 'scan' is none of insert, guard, unguard, remove and replace "
       "(see --help)"},
      {R"({"command": "guard"})", "plan 'PLAN': not an array of steps (see --help)"},
      {R"([{"command": "guard", "arguments": ["--file", "Ram"], "then": 1}])",
       "plan 'PLAN': step 1 is not {\"command\": NAME, \"arguments\": [...]} (see --help)"},
      {R"([{"command": "replace", "arguments": ["--file", "Ram", "--section", "pe32",
                                                 "--with", "-"]}])",
       "standard input can be read only once, and IMAGE and a file of step 1 (replace) are both -: "
       "give all but one of them as files (see --help)"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Plan);
    const std::string Path = Plan(Case.Plan);
    EXPECT_EQ(Run({"apply", Path, "-", PathOf("out.fd")}), ToolUsageOrIoError);
    std::string Said = Case.Said;
    if (const std::size_t At = Said.find("'PLAN'"); At != std::string::npos) {
      Said.replace(At, 6, "'" + Path + "'");
    }
    EXPECT_EQ(Err.str(), "crc32-section: " + Said + "\n");
    EXPECT_FALSE(fs::exists(PathOf("out.fd")));
  }
}

} // namespace
} // namespace Crc32Tests
