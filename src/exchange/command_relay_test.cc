// The command relay: which lines are commands, and how the command file is
// taken, consumed or left alone at a tick.

#include "exchange/command_relay.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "exchange/output_folder_test.h"
#include "protocol/frame.h"
#include "testing/fake_connection.h"

namespace qm {
namespace {

using testing::FakeConnection;
using testing::toBytes;
using Lines = std::vector<std::string>;

TEST(CommandsIn, Table) {
  struct Case {
    std::string content;
    Lines commands;
  } cases[] = {
      {"{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}\n", {"{\"cmd\":\"a\"}", "{\"cmd\":\"b\"}"}},
      {"[1,2]", {"[1,2]"}},  // the last line needs no LF
      {" \t {\"cmd\":\"a\"}\t  \n", {"{\"cmd\":\"a\"}"}},
      {"\u00A0\u3000{\"a\":1}\u2003\n", {"{\"a\":1}"}},  // space separators trimmed
      {"\n\n   \n\t\n{}\n \n", {"{}"}},
      {"{}\nhello\n42\n\"s\"\nnull\ntrue\n[]\n", {"{}", "[]"}},
      {"{\"a\":1,}\n{} // c\n{\"a\":1} {}\n{}\n", {"{}"}},  // strict JSON only
      {"{\"cmd\":\"a\"}\r\n", {"{\"cmd\":\"a\"}\r\n"}},  // CR LF neither cuts nor is trimmed
      {"{\"cmd\":\"a\"}\r\n{\"cmd\":\"b\"}\r\n", {}},    // one piece that does not parse
      {"{\"cmd\":\"a\"}\r\n\n{}", {"{\"cmd\":\"a\"}\r\n", "{}"}},
      {"{\"a\":\"\xC3\xA9\"}\n", {"{\"a\":\"\xC3\xA9\"}"}},
      {"{}\n{\"a\":\"\xC3\"}\n", {}},  // invalid UTF-8 anywhere: no commands
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(commandsIn(c.content), c.commands) << c.content;
}

class RelayTest : public testing::OutputFolderTest {
 protected:
  void TearDown() override {
    holdCommandFile(false);
    OutputFolderTest::TearDown();
  }

  std::shared_ptr<FakeConnection> activate() {
    auto conn = std::make_shared<FakeConnection>(io_);
    ex().activeConn = conn;
    return conn;
  }
  std::string cmdFile() { return ex().cmdFile; }

  static Bytes commandFrame(const std::string& payload) {
    return encodeFrame(static_cast<uint8_t>(MessageType::command), toBytes(payload));
  }

  // Keeps the command file from being taken (moved away), or lets it go.
  // Linux: the folder's immutable flag, which stops every rename in it,
  // even root's (false when the file system or the privileges refuse it).
  // Windows: the file held open without delete sharing, as a writer may.
  bool holdCommandFile(bool on) {
#if defined(_WIN32)
    if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
    if (!on) return true;
    held_ = CreateFileW(std::filesystem::path(cmdFile()).wstring().c_str(),
                        GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return held_ != INVALID_HANDLE_VALUE;
#elif defined(__linux__)
    int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
#else
    (void)on;
    return false;
#endif
  }

#if defined(_WIN32)
  HANDLE held_ = INVALID_HANDLE_VALUE;
#endif
  asio::io_context io_;
};

TEST_F(RelayTest, SendsEachCommandInOrderAndConsumesTheFile) {
  auto conn = activate();
  write(cmdFile(), "{\"cmd\":\"a\"}\nnope\n\t{\"cmd\":\"b\"} \n");
  pollCommandFile(ex());
  EXPECT_EQ(conn->sent(), (std::vector<Bytes>{commandFrame("{\"cmd\":\"a\"}"),
                                              commandFrame("{\"cmd\":\"b\"}")}));
  EXPECT_EQ(conn->sent()[0].size(), 8u + 11u);
  EXPECT_TRUE(entries().empty());  // neither the file nor a taken copy is left
  pollCommandFile(ex());
  EXPECT_EQ(conn->sent().size(), 2u);
}

TEST_F(RelayTest, WithoutActiveConnectionTheFileWaits) {
  write(cmdFile(), "{\"cmd\":\"a\"}\n");
  pollCommandFile(ex());
  EXPECT_EQ(read(cmdFile()), "{\"cmd\":\"a\"}\n");
  auto conn = activate();
  pollCommandFile(ex());
  EXPECT_EQ(conn->sent(), std::vector<Bytes>{commandFrame("{\"cmd\":\"a\"}")});
  EXPECT_FALSE(read(cmdFile()));
}

TEST_F(RelayTest, EmptyFileStaysAndMissingFileIsNoError) {
  auto conn = activate();
  pollCommandFile(ex());
  write(cmdFile(), "");
  pollCommandFile(ex());
  EXPECT_EQ(read(cmdFile()), "");
  EXPECT_TRUE(conn->sent().empty());
}

TEST_F(RelayTest, FileWithoutCommandsIsConsumedAllTheSame) {
  auto conn = activate();
  for (const char* content : {"{}\n\xff\n", "hello\n", "{\"a\":1}\r\n{\"b\":2}\r\n"}) {
    write(cmdFile(), content);
    pollCommandFile(ex());
    EXPECT_FALSE(read(cmdFile())) << content;
  }
  EXPECT_TRUE(conn->sent().empty());
}

TEST_F(RelayTest, FileThatCannotBeTakenIsNeitherSentNorRepeated) {
  auto conn = activate();
  write(cmdFile(), "{\"cmd\":\"a\"}\n");
  if (!holdCommandFile(true)) GTEST_SKIP() << "no way to hold the command file here";
  pollCommandFile(ex());
  pollCommandFile(ex());
  EXPECT_TRUE(conn->sent().empty());
  EXPECT_EQ(read(cmdFile()), "{\"cmd\":\"a\"}\n");
  ASSERT_TRUE(holdCommandFile(false));
  pollCommandFile(ex());
  EXPECT_EQ(conn->sent(), std::vector<Bytes>{commandFrame("{\"cmd\":\"a\"}")});
}

}  // namespace
}  // namespace qm
