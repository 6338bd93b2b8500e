// The status file's content.

#include "exchange/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

TEST(WriteStatus, CompactObjectWithAbsoluteFolderAndEscapedCamera) {
  testing::TempDir tmp("qm-status");
  const std::string dir = tmp.path();
  Exchange ex(fs::absolutePath(fs::join(dir, "")), {});
  writeStatus(ex, true, "Cam \"Z\" \\ é");
  std::string text = fs::readFile(fs::join(dir, ".quillmarsh-status.json")).value_or("");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["camera"], "Cam \"Z\" \\ é");
  EXPECT_EQ(doc["folder"], dir);
  // Only the status file is left: no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

// The same document again is not rewritten (the file keeps its inode); a
// different one is, and so is the same one once the file has gone.
TEST(WriteStatus, SameDocumentIsNotRewrittenWhileTheFileHoldsIt) {
  testing::TempDir tmp("qm-status");
  Exchange ex(fs::absolutePath(tmp.path()), {});
  const std::string file = fs::join(tmp.path(), ".quillmarsh-status.json");
  writeStatus(ex, true, "A");
  const std::optional<fs::FileIdentity> first = fs::identityAt(file);
  ASSERT_TRUE(first);
  writeStatus(ex, true, "A");
  EXPECT_EQ(fs::identityAt(file), first);
  writeStatus(ex, true, "B");
  EXPECT_NE(fs::identityAt(file), first);
  std::filesystem::remove(file);
  writeStatus(ex, true, "B");
  EXPECT_TRUE(fs::identityAt(file));
}

}  // namespace
}  // namespace qm
