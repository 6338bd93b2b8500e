// The bounded name-to-path map: latest copy wins, oldest entries go first.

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
  m.record("a", "/1");
  m.record("b", "/2");
  m.record("c", "/3");
  EXPECT_EQ(m.size(), 3u);
  m.record("a", "/4");  // a newer copy of a: now the newest entry
  EXPECT_EQ(at(m, "a"), "/4");
  m.record("d", "/5");  // over budget: b, the oldest, goes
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
    m.record(first, "/out/" + first);
    m.record(second, "/out/" + first.substr(0, first.find('.')) + " (1).jpg");
    EXPECT_EQ(at(m, first), "/out/" + first);
    EXPECT_EQ(at(m, second), "/out/" + first.substr(0, first.find('.')) + " (1).jpg");
  }
}

TEST(SavedPathsTest, HugeNamesCannotGrowItPastTheBudget) {
  SavedPaths m(1 << 20);
  const std::string huge(65000, 'n');
  for (int i = 0; i < 200; ++i) m.record(huge + std::to_string(i), "/p");
  EXPECT_LE(m.bytes(), size_t{1} << 20);
  EXPECT_EQ(at(m, huge + "199"), "/p");
  EXPECT_EQ(at(m, huge + "0"), "<none>");
  m.record(std::string(2 << 20, 'x'), "/big");  // larger than the budget
  EXPECT_EQ(m.find(std::string(2 << 20, 'x')), nullptr);
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace qm
