// The heartbeat decision, on its own and against a real file's modification
// time. Ending the process is left to the process-level tests.

#include "receiver/heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(HeartbeatLost, AgeAboveTwelveSecondsOrUnknown) {
  const system_clock::time_point now = system_clock::now();
  struct Case {
    std::optional<system_clock::time_point> modified;
    bool lost;
  } cases[] = {
      {std::nullopt, true},
      {now, false},
      {now - 5s, false},
      {now - 12s, false},  // exactly the maximum age is still alive
      {now - 12s - 1us, true},
      {now - 1h, true},
      {now + 1h, false},  // a date in the future
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeatLost(c.modified, now), c.lost)
        << (c.modified ? std::chrono::duration<double>(now - *c.modified).count() : -1.0);
  }
}

TEST(HeartbeatLost, FromAFilesModificationTime) {
  testing::TempDir tmp("qm-heartbeat");
  const std::filesystem::path file = fs::join(tmp.path(), "heartbeat");
  const auto now = system_clock::now();
  EXPECT_TRUE(heartbeatLost(fs::modificationTime(file.string()), now));  // missing

  std::ofstream(file) << "";
  EXPECT_FALSE(heartbeatLost(fs::modificationTime(file.string()), system_clock::now()));

  // Its time set 13 s back: stale.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - 13s);
  EXPECT_TRUE(heartbeatLost(fs::modificationTime(file.string()), now));
}

}  // namespace
}  // namespace qm
