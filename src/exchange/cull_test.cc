// Cull decisions: the line in the cull file and the log line.

#include "exchange/cull.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <limits>

#include "exchange/output_folder_test.h"
#include "platform/worker_pool.h"
#include "testing/fake_connection.h"
#include "testing/side_file_steps.h"

namespace qm {
namespace {

using testing::toBytes;

class CullTest : public testing::OutputFolderTest {
 protected:
  // Runs the handler and returns what it logged.
  std::string cull(const std::string& json) {
    ::testing::internal::CaptureStdout();
    handleCull(ex(), toBytes(json));
    return ::testing::internal::GetCapturedStdout();
  }
  std::optional<std::string> cullFile() { return read(ex().cullFile); }
};

TEST_F(CullTest, DecisionForAStoredPhotoNamesItsPath) {
  saved_.record("IMG_0001.JPG", "/out/IMG_0001.JPG");
  EXPECT_EQ(cull(R"({"name":"IMG_0001.JPG","rating":3,"flag":"pick","color":"red"})"),
            "CULL IMG_0001.JPG r=3 pick=1 color=red\n");
  EXPECT_EQ(cullFile(), "3\t1\tred\t/out/IMG_0001.JPG\n");
}

TEST_F(CullTest, NameAloneGivesDefaultsAndLaterDecisionsAppend) {
  EXPECT_EQ(cull(R"({"name":"X"})"), "CULL X r=0 pick=0 color=\n");
  EXPECT_EQ(cullFile(), "0\t0\t\tX\n");
  saved_.record("X", "/out/s/X-2");  // a renamed copy stored since
  cull(R"({"name":"X","rating":-1})");
  EXPECT_EQ(cullFile(), "0\t0\t\tX\n-1\t0\t\t/out/s/X-2\n");
}

TEST_F(CullTest, FlagAndColourTable) {
  struct Case {
    std::string members, line;
  } cases[] = {
      {R"("flag":"pick")", "0\t1\t\tn\n"},
      {R"("flag":"reject")", "0\t-1\t\tn\n"},
      {R"("flag":"Pick")", "0\t0\t\tn\n"},
      {R"("flag":"REJECT")", "0\t0\t\tn\n"},
      {R"("flag":1)", "0\t0\t\tn\n"},
      {R"("color":"none")", "0\t0\t\tn\n"},
      {R"("color":"")", "0\t0\t\tn\n"},
      {R"("color":"None")", "0\t0\tNone\tn\n"},
      {R"("color":"purple ✿")", "0\t0\tpurple ✿\tn\n"},
      {R"("color":5)", "0\t0\t\tn\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(ex().cullFile);
    cull(R"({"name":"n",)" + c.members + "}");
    EXPECT_EQ(cullFile(), c.line) << c.members;
  }
}

TEST(CullRating, WholeNumbersInTheSigned64BitRangeElseZero) {
  struct Case {
    const char* json;
    int64_t rating;
  } cases[] = {
      {"4", 4},
      {"4.0", 4},
      {"-1", -1},
      {"1e3", 1000},
      {"-0.0", 0},
      {"4.5", 0},
      {"\"4\"", 0},
      {"null", 0},
      {"true", 0},
      {"false", 0},
      {"[4]", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"9223372036854775808.0", 0},  // 2^63 as a double
      {"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
      {"1e19", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ratingOf(nlohmann::json::parse(c.json)), c.rating) << c.json;
  }
}

TEST_F(CullTest, TabCrAndLfInFieldsBecomeSpacesInTheFileOnly) {
  saved_.record("a\tb", "/out/x\ny");
  // The log line carries the texts as sent (its own writer escapes line
  // breaks so it stays one line).
  EXPECT_EQ(cull(R"({"name":"a\tb","color":"re\rd\n"})"),
            "CULL a\tb r=0 pick=0 color=re\\rd\\n\n");
  cull(R"({"name":"c\nd"})");
  EXPECT_EQ(cullFile(), "0\t0\tre d \t/out/x y\n0\t0\t\tc d\n");
}

TEST_F(CullTest, PayloadWithoutAStringNameChangesNothing) {
  for (const char* json : {R"({"rating":3})", R"({"name":3})", R"({"name":null})",
                           R"({"name":{"name":"X"}})", R"({"name":"X","name":["X"]})",
                           R"(["name","X"])", R"("X")", R"({"name":"X",})", "", "{"}) {
    EXPECT_EQ(cull(json), "") << json;
  }
  EXPECT_FALSE(cullFile());
}

TEST_F(CullTest, UnwritableCullFileStillLogs) {
  std::filesystem::create_directory(ex().cullFile);  // a directory in its place
  EXPECT_EQ(cull(R"({"name":"X"})"), "CULL X r=0 pick=0 color=\n");
}

// The CULL line says the decision is stored: it comes only once the line is
// on the drive, and the reader's next frame only after it.
TEST_F(CullTest, CullLineFollowsTheFlushOfItsLine) {
  asio::io_context io;
  WorkerPool workers(io, 1, 4);
  testing::WrappedSteps steps;
  ex().sideFiles = std::make_unique<SideFiles>(&workers, steps);
  steps.holdFlushes(true);
  bool next = false;
  ::testing::internal::CaptureStdout();
  handleCull(ex(), toBytes(R"({"name":"X","rating":2})"), [&] { next = true; });
  ASSERT_TRUE(steps.waitForHeldFlushes(1));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(next);
  ::testing::internal::CaptureStdout();
  steps.holdFlushes(false);
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CULL X r=2 pick=0 color=\n");
  EXPECT_TRUE(next);
  EXPECT_EQ(cullFile(), "2\t0\t\tX\n");
}

// A decision that cannot be stored still has its CULL line; standard error
// says why, once per reason, and again after one was stored.
TEST_F(CullTest, UnstoredDecisionIsReportedOnStandardErrorOncePerReason) {
  testing::WrappedSteps steps;
  ex().sideFiles = std::make_unique<SideFiles>(nullptr, steps);
  const std::string report =
      "cull decision not stored in " + ex().cullFile + ": Input/output error\n";
  struct Step {
    bool fail;
    std::string stderrText;
  } sequence[] = {{true, report}, {true, ""}, {false, ""}, {true, report}};
  for (const Step& step : sequence) {
    steps.failFlushes(step.fail);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cull(R"({"name":"X"})"), "CULL X r=0 pick=0 color=\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.stderrText);
  }
  EXPECT_EQ(cullFile(), "0\t0\t\tX\n");
}

}  // namespace
}  // namespace qm
