// The status file's content.

#include "exchange/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace qm {
namespace {

TEST(WriteStatus, CompactObjectWithAbsoluteFolderAndEscapedCamera) {
  auto dir = std::filesystem::temp_directory_path() / ("qm-status-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Exchange ex(fs::absolutePath(dir.string() + "/"), {});
  writeStatus(ex, true, "Cam \"Z\" \\ é");
  std::ifstream in(dir / ".quillmarsh-status.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["camera"], "Cam \"Z\" \\ é");
  EXPECT_EQ(doc["folder"], dir.string());
  // Only the status file is left: no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

// The same document again is not rewritten (the file keeps its inode); a
// different one is, and so is the same one once the file has gone.
TEST(WriteStatus, SameDocumentIsNotRewrittenWhileTheFileHoldsIt) {
  auto dir = std::filesystem::temp_directory_path() / ("qm-status2-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Exchange ex(fs::absolutePath(dir.string()), {});
  const std::string file = (dir / ".quillmarsh-status.json").string();
  auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  writeStatus(ex, true, "A");
  const auto first = inode();
  writeStatus(ex, true, "A");
  EXPECT_EQ(inode(), first);
  writeStatus(ex, true, "B");
  EXPECT_NE(inode(), first);
  std::filesystem::remove(file);
  writeStatus(ex, true, "B");
  EXPECT_NE(inode(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm
