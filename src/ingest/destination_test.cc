// nonClobberingDestination against a real temporary directory: the counter
// rules, what counts as taken, and that every result lies directly inside
// the directory.

#include "ingest/destination.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ingest/name_rules.h"
#include "platform/fs.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace stdfs = std::filesystem;

// Windows' rules: its file systems fold case (a name taken in one case is
// taken in all), and a name ending in a dot is not storable as sent.
const bool kWindows = kHostNameRules == NameRules::windows;
using Files = std::vector<std::string>;

class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directory(dir_); }

  void touch(const std::string& name) { std::ofstream(fs::join(dir_, name)) << "x"; }

  testing::TempDir tmp_{"qm-dest"};
  std::string dir_ = fs::join(tmp_.path(), "out");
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
      {"...", kWindows ? Files{} : Files{"..."}, kWindows ? "-1" : "..-1"},
      {"photo.", {"photo."}, "photo-1"},
      // Case follows the file system (Windows' folds it).
      {"Photo.JPG", {"photo.jpg"}, kWindows ? "Photo-1.JPG" : "Photo.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    for (const std::string& p : c.present) {
      if (p.back() == '/')
        stdfs::create_directory(fs::join(dir_, p));
      else
        touch(p);
    }
    EXPECT_EQ(nonClobberingDestination(dir_, c.name), fs::join(dir_, c.expected));
    // The choice creates nothing.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()),
              static_cast<long>(c.present.size()));
  }
}

TEST_F(DestinationTest, SymbolicLinksCountByTheirTarget) {
  touch("target.jpg");
  if (!testing::plantSymbolicLink(fs::join(dir_, "target.jpg"), fs::join(dir_, "live.jpg")) ||
      !testing::plantSymbolicLink(fs::join(dir_, "missing.jpg"), fs::join(dir_, "dangling.jpg")))
    GTEST_SKIP() << testing::kNoSymbolicLinks;
  EXPECT_EQ(nonClobberingDestination(dir_, "live.jpg"), fs::join(dir_, "live-1.jpg"));
  EXPECT_EQ(nonClobberingDestination(dir_, "dangling.jpg"), fs::join(dir_, "dangling.jpg"));
}

TEST(DestinationNames, CandidatesComeInTheRulesOrder) {
  auto first = [](const std::string& name, int n) {
    DestinationCandidates c(name);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(c.next());
      if (i == 0) {
        EXPECT_EQ(c.lastWasTheName(), storableAsGiven(name)) << name;
      }
    }
    return out;
  };
  EXPECT_EQ(first("a.jpg", 3), (std::vector<std::string>{"a.jpg", "a-1.jpg", "a-2.jpg"}));
  EXPECT_EQ(first("..", 2), (std::vector<std::string>{".-1", ".-2"}));
  EXPECT_EQ(first("", 1), (std::vector<std::string>{"-1"}));
}

TEST(DestinationNames, ValidShortenedTemporaryAndSideFileNames) {
  EXPECT_TRUE(isValidName("Caf\u00e9 1.jpg"));
  EXPECT_FALSE(isValidName("a/b.jpg"));
  EXPECT_FALSE(isValidName(std::string("a\0b", 3)));
  EXPECT_FALSE(isValidName("\xff.jpg"));

  EXPECT_EQ(shortened("abcdef.jpg", 2), "abcd.jpg");
  EXPECT_EQ(shortened("abc.jpg", 5), "ab");       // the base is too short: cut from the end
  EXPECT_EQ(shortened("\u00e9\u00e9.x", 1), "\u00e9.x");  // never inside a character

  EXPECT_EQ(temporaryName("a.jpg", ""), "a.jpg.part");
  EXPECT_EQ(temporaryName("a.jpg", ".3"), "a.jpg.3.part");
  std::string longName(300, 'n');
  EXPECT_EQ(temporaryName(longName, ".2").size(), 255u);

  const std::vector<std::string> sides = {".quillmarsh-cmd.txt", ".quillmarsh-cull.tsv"};
  EXPECT_TRUE(isSideFileName(sides, ".QUILLMARSH-CMD.TXT"));
  EXPECT_TRUE(isSideFileName(sides, ".quillmarsh-cull.tsv"));
  EXPECT_FALSE(isSideFileName(sides, ".quillmarsh-cmd.txt.jpg"));
}

}  // namespace
}  // namespace qm
