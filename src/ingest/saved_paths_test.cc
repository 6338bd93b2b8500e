// The bounded name-to-path map: latest copy wins, oldest entries go first,
// and a connection that floods it evicts its own names.

#include "ingest/saved_paths.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::string at(const SavedPaths& m, const std::string& name) {
  const std::string* p = m.find(name);
  return p ? *p : "<none>";
}

TEST(SavedPathsTest, LatestCopyWinsAndOldestEntriesAreEvictedFirst) {
  // Each entry below costs its name and path plus the fixed allowance.
  const size_t entry = 1 + 2 + 96;
  SavedPaths m(3 * entry);
  m.record(1, "a", "/1");
  m.record(1, "b", "/2");
  m.record(1, "c", "/3");
  EXPECT_EQ(m.size(), 3u);
  m.record(1, "a", "/4");  // a newer copy of a: now the newest entry
  EXPECT_EQ(at(m, "a"), "/4");
  m.record(1, "d", "/5");  // over budget: b, the oldest, goes
  EXPECT_EQ(at(m, "b"), "<none>");
  EXPECT_EQ(at(m, "c"), "/3");
  EXPECT_EQ(at(m, "a"), "/4");
  EXPECT_EQ(at(m, "d"), "/5");
  EXPECT_EQ(m.bytes(), 3 * entry);
}

// On a volume that folds case and normalisation (macOS's APFS and HFS+, the
// latter storing names decomposed), names that fold alike are stored under
// different names (the second under a counter name), and a cull decision
// names the photo as the device sent it: each name must keep its own path,
// never be folded onto the other's.
TEST(SavedPathsTest, NamesThatFoldAlikeKeepTheirOwnCopies) {
  const std::pair<std::string, std::string> pairs[] = {
      {"IMG_0001.JPG", "img_0001.jpg"},
      {"Caf\u00e9.jpg", "Cafe\u0301.jpg"},  // composed, decomposed
  };
  SavedPaths m;
  for (const auto& [first, second] : pairs) {
    m.record(1, first, "/out/" + first);
    m.record(1, second, "/out/" + first.substr(0, first.find('.')) + " (1).jpg");
    EXPECT_EQ(at(m, first), "/out/" + first);
    EXPECT_EQ(at(m, second), "/out/" + first.substr(0, first.find('.')) + " (1).jpg");
  }
}

TEST(SavedPathsTest, HugeNamesCannotGrowItPastTheBudget) {
  SavedPaths m(1 << 20);
  const std::string huge(65000, 'n');
  for (int i = 0; i < 200; ++i) m.record(1, huge + std::to_string(i), "/p");
  EXPECT_LE(m.bytes(), size_t{1} << 20);
  EXPECT_EQ(at(m, huge + "199"), "/p");
  EXPECT_EQ(at(m, huge + "0"), "<none>");
  m.record(1, std::string(2 << 20, 'x'), "/big");  // larger than the budget
  EXPECT_EQ(m.find(std::string(2 << 20, 'x')), nullptr);
  EXPECT_TRUE(m.empty());
}

// A device that sends tens of thousands of photos with long names must not
// push another device's names out: a later cull of the other device's photo
// stored under a counter name would otherwise point at the first shot.
TEST(SavedPathsTest, AFloodingConnectionEvictsItsOwnNamesFirst) {
  SavedPaths m(64 * 1024);
  m.record(1, "IMG_0001.JPG", "/out/IMG_0001.JPG");
  m.record(2, "IMG_0001.JPG", "/out/IMG_0001-1.JPG");  // the other device's copy wins
  m.record(2, "IMG_0002.JPG", "/out/IMG_0002.JPG");
  const std::string longName(246, 'f');
  for (int i = 0; i < 5000; ++i) m.record(3, longName + std::to_string(i), "/out/x");
  EXPECT_LE(m.bytes(), size_t{64} * 1024);
  EXPECT_EQ(at(m, "IMG_0001.JPG"), "/out/IMG_0001-1.JPG");
  EXPECT_EQ(at(m, "IMG_0002.JPG"), "/out/IMG_0002.JPG");
  EXPECT_EQ(m.bytesOf(1), 0u);  // its entry was replaced by the other device's
  EXPECT_EQ(at(m, longName + "4999"), "/out/x");
  EXPECT_EQ(at(m, longName + "0"), "<none>");
  // Once the flood is over the others' fair share holds: when device 2
  // becomes the largest, its own oldest goes before device 3's newest.
  for (int i = 0; i < 400; ++i) m.record(2, "n" + std::to_string(i), std::string(200, 'p'));
  EXPECT_LE(m.bytes(), size_t{64} * 1024);
  EXPECT_GE(m.bytesOf(3), m.bytesOf(2) - 1024);
  EXPECT_EQ(at(m, longName + "4999"), "/out/x");
}

}  // namespace
}  // namespace qm
