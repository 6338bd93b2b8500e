// Live frame and remote state files: always exactly the latest payload.

#include "exchange/live.h"

#include <gtest/gtest.h>

#include "exchange/output_folder_test.h"
#include "testing/fake_connection.h"

namespace qm {
namespace {

using testing::toBytes;

class LiveTest : public testing::OutputFolderTest {};

// Writes `payload` through a replacement and commits it, as the reader does
// with a frame that arrived whole.
void replaceWith(fs::FileReplacement r, std::string_view payload) {
  ASSERT_TRUE(r.isOpen());
  ASSERT_TRUE(r.file()->writeAll(payload.data(), payload.size()));
  ASSERT_TRUE(r.commit());
}

TEST_F(LiveTest, EachFileHoldsExactlyTheLatestWholePayload) {
  struct Target {
    fs::FileReplacement (*begin)(const Exchange&);
    std::string file;
  } targets[] = {{beginLiveFrame, kLiveFrameFileName},
                 {beginRemoteState, kRemoteStateFileName}};
  const std::string binary("\xFF\xD8\0\r\n\x1A not a jpeg", 14);
  for (const Target& t : targets) {
    replaceWith(t.begin(ex()), binary);
    EXPECT_EQ(read(path(t.file)), binary) << t.file;
    replaceWith(t.begin(ex()), "ab");  // shorter: no tail of the previous payload
    EXPECT_EQ(read(path(t.file)), "ab") << t.file;
    {
      // Cut off part-way: never committed, the previous file stays.
      fs::FileReplacement cut = t.begin(ex());
      ASSERT_TRUE(cut.file()->writeAll("xyz", 3));
    }
    EXPECT_EQ(read(path(t.file)), "ab") << t.file;
    replaceWith(t.begin(ex()), "");
    EXPECT_EQ(read(path(t.file)), "") << t.file;
  }
  // Nothing but the two files: no temporary is left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{kLiveFrameFileName, kRemoteStateFileName}));
}

TEST_F(LiveTest, MissingOutputFolderIsIgnored) {
  useFolder(path("gone"));
  EXPECT_FALSE(beginLiveFrame(ex()).isOpen());
  EXPECT_FALSE(beginRemoteState(ex()).isOpen());
  EXPECT_FALSE(std::filesystem::exists(path("gone")));
}

}  // namespace
}  // namespace qm
