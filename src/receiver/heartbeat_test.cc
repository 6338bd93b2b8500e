// The heartbeat decision, on its own and against a real file's modification
// time. Ending the process is left to the process-level tests.

#include "receiver/heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"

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
  auto file = std::filesystem::temp_directory_path() /
              ("qm-heartbeat-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  const auto now = system_clock::now();
  EXPECT_TRUE(heartbeatLost(fs::modificationTime(file.string()), now));  // missing

  std::ofstream(file) << "";
  EXPECT_FALSE(heartbeatLost(fs::modificationTime(file.string()), system_clock::now()));

  // Set back 13 s: stale.
  const auto stale = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (now - 13s).time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = stale.count() / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = stale.count() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(heartbeatLost(fs::modificationTime(file.string()), now));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace qm
