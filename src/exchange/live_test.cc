// Live frame and remote state files: always exactly the latest payload.

#include "exchange/live.h"

#include <gtest/gtest.h>

#include "exchange/output_folder_test.h"
#include "receiver/state.h"
#include "testing/fake_connection.h"

namespace qm {
namespace {

using testing::toBytes;

class LiveTest : public testing::OutputFolderTest {};

TEST_F(LiveTest, EachFileHoldsExactlyTheLatestPayload) {
  struct Target {
    void (*handle)(const Bytes&);
    std::string file;
  } targets[] = {{handleLiveFrame, kLiveFrameFileName},
                 {handleRemoteState, kRemoteStateFileName}};
  const std::string binary("\xFF\xD8\0\r\n\x1A not a jpeg", 14);
  for (const Target& t : targets) {
    t.handle(toBytes(binary));
    EXPECT_EQ(read(path(t.file)), binary) << t.file;
    t.handle(toBytes("ab"));  // shorter: no tail of the previous payload
    EXPECT_EQ(read(path(t.file)), "ab") << t.file;
    t.handle({});
    EXPECT_EQ(read(path(t.file)), "") << t.file;
  }
  // Nothing but the two files: no temporary is left behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{kLiveFrameFileName, kRemoteStateFileName}));
}

TEST_F(LiveTest, MissingOutputFolderIsIgnored) {
  initState(path("gone"), "qm-test", "");
  handleLiveFrame(toBytes("x"));
  handleRemoteState(toBytes("{}"));
  EXPECT_FALSE(std::filesystem::exists(path("gone")));
}

}  // namespace
}  // namespace qm
