// Progress lines: one line per call, whatever the text inside carries.

#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm {
namespace {

// Runs `body` with standard output sent into a pipe; returns what it wrote.
template <typename Body>
std::string captureStdout(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  return out;
}

TEST(Log, EachCallIsExactlyOneLine) {
  std::string out = captureStdout([] {
    log("MSG a.jpg \u2014 waiting 3 bytes");
    log("MSG evil\nCONNECTED [::1]:1\r");
  });
  EXPECT_EQ(out,
            "MSG a.jpg \u2014 waiting 3 bytes\n"
            "MSG evil\\nCONNECTED [::1]:1\\r\n");
}

}  // namespace
}  // namespace qm
