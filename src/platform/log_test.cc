// Progress lines: one line per call, whatever the text inside carries.

#include "platform/log.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Log, EachCallIsExactlyOneLine) {
  ::testing::internal::CaptureStdout();
  log("MSG a.jpg \u2014 waiting 3 bytes");
  log("MSG evil\nCONNECTED [::1]:1\r");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "MSG a.jpg \u2014 waiting 3 bytes\n"
            "MSG evil\\nCONNECTED [::1]:1\\r\n");
}

}  // namespace
}  // namespace qm
