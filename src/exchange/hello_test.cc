// The hello: folder-name cleaning, the effects of a hello on the connection's
// folder, the active connection, the status file, the log and the reply.

#include "exchange/hello.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "exchange/output_folder_test.h"
#include "testing/fake_connection.h"

namespace qm {
namespace {

using testing::FakeConnection;
using testing::toBytes;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFolderName, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Shoot: 1/2", "Shoot- 1-2"},
      {" /x ", "-x"},  // the slash becomes "-" before the trim, which keeps it
      {"a//b", "a--b"},
      {"/", "-"},
      {R"(a\b*c?d"e<f>g|h)", "a-b-c-d-e-f-g-h"},
      {"a\tb", "a-b"},
      {"\nx\r", "-x-"},           // controls become "-", never trimmed away
      {"a\u200Db", "a-b"},        // zero-width joiner (Cf)
      {"a\u00ADb", "a-b"},        // soft hyphen (Cf)
      {"x\u0085", "x-"},          // NEL is a control
      {"\u00A0\u3000x y\u2028\u2029", "x y"},  // Z categories trimmed, inner space kept
      {"..", ""},
      {".", "."},
      {" . ", "."},
      {"...", "..."},
      {".quillmarsh-cull.tsv", ""},  // a side file's name: never a folder
      {" .quillmarsh-cmd.txt", ""},
      {".quillmarsh-live.jpg", ""},
      {".quillmarsh-state.json", ""},
      {".quillmarsh-status.json", ""},
      {".QUILLMARSH-CULL.TSV", ""},  // the same file where names fold
      {".Quillmarsh-State.JSON", ""},
      {"Wedding", "Wedding"},
      {".quillmarsh-cull.tsv2", ".quillmarsh-cull.tsv2"},
      {" .. ", ""},
      {"   ", ""},
      {"", ""},
      {"Été 2024", "Été 2024"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeFolderName(c.in), c.out) << c.in;
}

TEST(SanitizeFolderName, KeepsAtMost120UserPerceivedCharacters) {
  EXPECT_EQ(sanitizeFolderName(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(sanitizeFolderName(std::string(120, 'a')), std::string(120, 'a'));
  // Fewer whole characters when 120 would not fit a 255-byte file name:
  // "e" + combining acute (3 bytes) is never split, 85 fit exactly.
  EXPECT_EQ(sanitizeFolderName(repeat("e\u0301", 130)), repeat("e\u0301", 85));
  // A regional-indicator pair (a flag, 8 bytes) is one cluster: 31 fit.
  EXPECT_EQ(sanitizeFolderName(repeat("\U0001F1E9\U0001F1EA", 121)),
            repeat("\U0001F1E9\U0001F1EA", 31));
  EXPECT_EQ(sanitizeFolderName(repeat("\u65E5", 100)), repeat("\u65E5", 85));
}

class HelloTest : public testing::OutputFolderTest {
 protected:
  std::shared_ptr<FakeConnection> newConn() { return std::make_shared<FakeConnection>(io_); }

  // Runs the handler and returns what it logged.
  std::string hello(const ConnPtr& conn, const std::shared_ptr<ConnState>& st,
                    const Bytes& payload) {
    ::testing::internal::CaptureStdout();
    handleHello(ex(), conn, st, payload);
    return ::testing::internal::GetCapturedStdout();
  }
  std::string hello(const ConnPtr& conn, const std::shared_ptr<ConnState>& st,
                    const std::string& json) {
    return hello(conn, st, toBytes("\x01\x02" + json));
  }

  nlohmann::json status() { return nlohmann::json::parse(*read(path(kStatusFileName))); }

  asio::io_context io_;
};

TEST_F(HelloTest, PayloadsWithoutTwoBytesAndAnObjectChangeNothing) {
  const Bytes payloads[] = {{}, {'{'}, {'{', '}'}, toBytes(R"({"name":"Tablet"})"),
                            toBytes("\x01\x02[1]"), toBytes("\x01\x02{\"a\":1,}"),
                            toBytes("\x01\x02{} // note"), toBytes("\x01\x02{\"name\":\"\xff\"}")};
  for (const Bytes& p : payloads) {
    auto conn = newConn();
    auto st = std::make_shared<ConnState>("/elsewhere");
    EXPECT_EQ(hello(conn, st, p), "");
    EXPECT_EQ(st->dir, "/elsewhere");
    EXPECT_EQ(ex().activeConn, nullptr);
    EXPECT_TRUE(conn->sent().empty());
    EXPECT_FALSE(read(path(kStatusFileName)));
  }
}

TEST_F(HelloTest, EmptyObjectGreetsAsQuestionMarkAndGetsTheExactReply) {
  auto conn = newConn();
  auto st = std::make_shared<ConnState>("/elsewhere");
  EXPECT_EQ(hello(conn, st, "{}"), "HELLO ?\n");
  EXPECT_EQ(st->dir, folder());
  EXPECT_EQ(ex().activeConn, conn);
  EXPECT_EQ(status()["connected"], true);
  EXPECT_EQ(status()["camera"], "?");
  ASSERT_EQ(conn->sent().size(), 1u);
  EXPECT_EQ(conn->sent()[0], toBytes(std::string("QM\x01\x06\x16\0\0\0", 8) +
                                     R"({"cmd":"requestState"})"));
  EXPECT_EQ(conn->sent()[0].size(), 30u);
}

TEST_F(HelloTest, LogLineAndStatusCameraFollowTheMembers) {
  struct Case {
    std::string json, line, camera;
  } cases[] = {
      {R"({"name":"Tablet","camera":"","session":"   "})", "HELLO Tablet\n", "Tablet"},
      {R"({"name":"Tablet","camera":"Cam 9"})", "HELLO Tablet \u00B7 Cam 9\n", "Cam 9"},
      {R"({"name":"T","camera":"C","session":"Shoot: 1/2"})",
       "HELLO T \u00B7 C \u00B7 session: Shoot- 1-2\n", "C"},
      {R"({"name":"T","session":"x"})", "HELLO T \u00B7 session: x\n", "T"},
      // Values of another type read as missing; "" stays present.
      {R"({"name":7,"camera":null,"session":["s"]})", "HELLO ?\n", "?"},
      {R"({"name":"","camera":true})", "HELLO \n", ""},
      {R"({"Name":"T","extra":{"name":"U"}})", "HELLO ?\n", "?"},
  };
  for (const Case& c : cases) {
    auto conn = newConn();
    auto st = std::make_shared<ConnState>(folder());
    EXPECT_EQ(hello(conn, st, c.json), c.line) << c.json;
    EXPECT_EQ(status()["camera"], c.camera) << c.json;
    EXPECT_EQ(conn->sent().size(), 1u);
  }
}

TEST_F(HelloTest, SessionFoldersAreMadeDirectlyInTheOutputFolder) {
  auto conn = newConn();
  auto st = std::make_shared<ConnState>(folder());
  hello(conn, st, R"({"name":"T","session":"Shoot: 1/2"})");
  EXPECT_EQ(st->dir, path("Shoot- 1-2"));
  EXPECT_TRUE(std::filesystem::is_directory(st->dir));

  hello(conn, st, R"({"name":"T","session":"B"})");  // not nested in the first
  EXPECT_EQ(st->dir, path("B"));
  EXPECT_TRUE(std::filesystem::is_directory(path("B")));

  hello(conn, st, R"({"name":"T","session":".."})");
  EXPECT_EQ(st->dir, folder());
  hello(conn, st, R"({"name":"T","session":"B"})");
  // "." is the output folder itself, named in the line as it is.
  EXPECT_EQ(hello(conn, st, R"({"name":"T","session":" ."})"), "HELLO T \u00B7 session: .\n");
  EXPECT_EQ(st->dir, folder());
  hello(conn, st, R"({"name":"T","session":"B"})");
  hello(conn, st, R"({"name":"T"})");  // no session: back to the output folder
  EXPECT_EQ(st->dir, folder());
  // The status file names the output folder, never a session folder.
  EXPECT_EQ(status()["folder"], folder());
}

TEST_F(HelloTest, SessionFolderThatCannotBeMadeIsStillChosen) {
  write(path("taken"), "a file");
  auto conn = newConn();
  auto st = std::make_shared<ConnState>(folder());
  EXPECT_EQ(hello(conn, st, R"({"name":"T","session":"taken"})"),
            "HELLO T \u00B7 session: taken\n");
  EXPECT_EQ(st->dir, path("taken"));
  EXPECT_EQ(ex().activeConn, conn);
  EXPECT_EQ(conn->sent().size(), 1u);
}

TEST_F(HelloTest, OnlyTheNumberOneAsksForReceipts) {
  const Bytes receiptsOn =
      toBytes(std::string("QM\x01\x08\x20\0\0\0", 8) + R"({"event":"receipts","version":1})");
  struct Case {
    std::string json;
    bool on;
  } cases[] = {
      {R"({"receipts":1})", true},
      {R"({"receipts":1.0})", true},
      {R"({"receipts":1e0})", true},
      {R"({"receipts":0})", false},
      {R"({"receipts":2})", false},
      {R"({"receipts":-1})", false},
      {R"({"receipts":1.5})", false},
      {R"({"receipts":"1"})", false},
      {R"({"receipts":true})", false},
      {R"({"receipts":null})", false},
      {R"({"receipts":[1]})", false},
      {R"({"receipts":{"v":1}})", false},
      {R"({"Receipts":1})", false},
      {R"({"receipts":1,"receipts":0})", false},  // the last of a repeated key counts
      {R"({})", false},
  };
  for (const Case& c : cases) {
    auto conn = newConn();
    auto st = std::make_shared<ConnState>(folder());
    st->receipts = !c.on;  // every hello decides again
    hello(conn, st, c.json);
    EXPECT_EQ(st->receipts, c.on) << c.json;
    // The reply first; the receipts frame right after it, or no frame at all.
    ASSERT_EQ(conn->sent().size(), c.on ? 2u : 1u) << c.json;
    EXPECT_EQ(conn->sent()[0].size(), 30u);
    if (c.on) {
      EXPECT_EQ(conn->sent()[1], receiptsOn);
    }
  }
}

TEST_F(HelloTest, TheLatestHelloMakesItsConnectionActive) {
  auto a = newConn();
  auto b = newConn();
  auto sa = std::make_shared<ConnState>(folder());
  auto sb = std::make_shared<ConnState>(folder());
  hello(a, sa, R"({"name":"A"})");
  hello(b, sb, R"({"name":"B"})");
  EXPECT_EQ(ex().activeConn, b);
  hello(a, sa, R"({"name":"A"})");
  EXPECT_EQ(ex().activeConn, a);
  EXPECT_EQ(status()["camera"], "A");
}

}  // namespace
}  // namespace qm
