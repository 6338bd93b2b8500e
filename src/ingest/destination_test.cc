// nonClobberingDestination against a real temporary directory: the counter
// rules, what counts as taken, and that every result lies directly inside
// the directory.

#include "ingest/destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace stdfs = std::filesystem;

class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directory(dir_); }

  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }

  testing::TempDir tmp_{"qm-dest"};
  std::string dir_ = tmp_.path() + "/out";
};

TEST_F(DestinationTest, CounterRules) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // files; a trailing "/" makes a directory
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", {}, "photo.jpg"},
      {"photo.jpg", {"photo.jpg"}, "photo-1.jpg"},
      {"photo.jpg", {"photo.jpg", "photo-1.jpg"}, "photo-2.jpg"},
      {"photo.jpg", {"photo.jpg", "photo-2.jpg"}, "photo-1.jpg"},  // gap filled
      {"photo.jpg", {"photo.jpg/"}, "photo-1.jpg"},
      {"photo-1.jpg", {"photo-1.jpg"}, "photo-1-1.jpg"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar-1.gz"},
      {"README", {"README"}, "README-1"},
      {".hidden", {".hidden"}, ".hidden-1"},
      {"", {}, "-1"},
      {"", {"-1"}, "-2"},
      // Names that would resolve to the directory or its parent are plain
      // names that are always taken.
      {".", {}, ".-1"},
      {"..", {}, ".-1"},
      {"...", {"..."}, "..-1"},
      {"photo.", {"photo."}, "photo-1"},
      // Case follows the file system (case-sensitive here).
      {"Photo.JPG", {"photo.jpg"}, "Photo.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    for (const std::string& p : c.present) {
      if (p.back() == '/')
        stdfs::create_directory(dir_ + "/" + p);
      else
        touch(p);
    }
    EXPECT_EQ(nonClobberingDestination(dir_, c.name), dir_ + "/" + c.expected);
    // The choice creates nothing.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()),
              static_cast<long>(c.present.size()));
  }
}

TEST_F(DestinationTest, SymbolicLinksCountByTheirTarget) {
  touch("target.jpg");
  ASSERT_EQ(symlink((dir_ + "/target.jpg").c_str(), (dir_ + "/live.jpg").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/missing.jpg").c_str(), (dir_ + "/dangling.jpg").c_str()), 0);
  EXPECT_EQ(nonClobberingDestination(dir_, "live.jpg"), dir_ + "/live-1.jpg");
  EXPECT_EQ(nonClobberingDestination(dir_, "dangling.jpg"), dir_ + "/dangling.jpg");
}

}  // namespace
}  // namespace qm
