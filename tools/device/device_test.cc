// Tests for the simulator's command line and the payloads it builds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/device/options.h"
#include "tools/device/payloads.h"

namespace qm::device {
namespace {

// Puts the program name first, where argv has it, so the words of a test start at element 1.
std::vector<std::string> args(std::initializer_list<const char*> words) {
  std::vector<std::string> v = {"quillmarsh-device"};
  for (const char* w : words) v.push_back(w);
  return v;
}

// A parse error becomes a recorded test failure that shows its text, and default Options come
// back, so the calling test runs on instead of throwing from std::get.
Options parsed(std::initializer_list<const char*> words) {
  auto r = parseOptions(args(words));
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get_if<Options>(&r) ? std::get<Options>(r) : Options{};
}

TEST(Options, SendCollectsEverythingInOrder) {
  // The port uses the joined --port=5000 form and the other options take their value from the next
  // word, so both spellings are covered. Files and options are mixed on purpose: a.jpg and b.raf
  // must be picked out from among them, in order.
  Options o = parsed({"send", "--port=5000", "--name", "Tab", "--camera", "Cam-5", "--session",
                      "S1", "a.jpg", "--cull", "a.jpg,3,pick,red", "b.raf", "--state", "{}",
                      "--wait", "1.5"});
  EXPECT_EQ(o.command, Command::send);
  // No --host was given, so this is the loopback default that goes with a bare --port.
  EXPECT_EQ(o.target.host, "127.0.0.1");
  EXPECT_EQ(o.target.port, 5000);
  EXPECT_EQ(o.hello.name, "Tab");
  EXPECT_EQ(o.hello.camera, "Cam-5");
  EXPECT_EQ(o.hello.session, "S1");
  EXPECT_EQ(o.files, (std::vector<std::string>{"a.jpg", "b.raf"}));
  ASSERT_EQ(o.culls.size(), 1u);
  // The cull is held as finished JSON text, so this comparison also pins the order of its keys.
  EXPECT_EQ(o.culls[0], R"({"name":"a.jpg","rating":3,"flag":"pick","color":"red"})");
  EXPECT_EQ(o.stateText, "{}");
  EXPECT_EQ(o.waitSeconds, 1.5);
  EXPECT_TRUE(o.sendHello);
}

TEST(Options, Defaults) {
  Options send = parsed({"send", "--host", "::1", "--port", "1", "x"});
  EXPECT_EQ(send.waitSeconds, 0.0);  // send closes after its last frame
  Options listen = parsed({"listen", "--service", "Studio"});
  EXPECT_FALSE(listen.waitSeconds);  // listen waits for the receiver to close
  EXPECT_EQ(listen.target.port, 0);
  EXPECT_EQ(listen.target.service, "Studio");
  Options load = parsed({"load", "--port", "9", "--size", "64K", "--connections", "8", "--files", "500"});
  // K is a factor of 1024: 64 * 1024 = 65536.
  EXPECT_EQ(load.size, 65536u);
  EXPECT_EQ(load.connections, 8u);
  EXPECT_EQ(load.filesPerConnection, 500u);
  EXPECT_FALSE(load.liveLoad);
  // For load, --live is a bare switch; for send, as the next check shows, it takes a directory.
  EXPECT_TRUE(parsed({"load", "--port", "9", "--size", "1", "--live"}).liveLoad);
  EXPECT_EQ(parsed({"send", "--port", "9", "--live", "frames"}).liveDir, "frames");
  EXPECT_EQ(parsed({"--help"}).command, Command::help);
  // Help is accepted even though load is otherwise refused without --size.
  EXPECT_EQ(parsed({"load", "--help"}).command, Command::help);
}

// Each case pairs the words after the program name with a piece of text the error must contain, so
// the rest of the wording can change without breaking the test.
TEST(Options, ErrorsAreOneClearLine) {
  struct Case {
    std::vector<std::string> argv;
    std::string mentions;
  };
  // Ports 0 and 65536 sit just outside the valid range 1 to 65535. A size of 4G is 4294967296, one
  // more than a 32-bit length can hold, and is refused as too large, while 1T fails on its suffix.
  // Several cases hold options that are fine alone but clash or lack a partner.
  const Case cases[] = {
      {{}, "no command"},
      {{"fly"}, "unknown command 'fly'"},
      {{"send", "--port", "0", "a"}, "--port"},
      {{"send", "--port", "65536", "a"}, "--port"},
      {{"send", "--port"}, "needs a value"},
      {{"send", "--host", "h", "a"}, "--host needs --port"},
      {{"send", "--port", "1", "--service", "s", "a"}, "not both"},
      {{"send", "--port", "1", "--no-hello"}, "nothing to send"},
      {{"send", "--port", "1", "--no-hello=1", "a"}, "takes no value"},
      {{"send", "--port", "1", "--cull", ",3"}, "--cull"},
      {{"send", "--port", "1", "--cull", "a,three"}, "--cull"},
      {{"send", "--port", "1", "--fps", "0", "--live", "d"}, "--fps"},
      {{"send", "--port", "1", "--frames", "5", "a"}, "--frames needs --live"},
      {{"send", "--port", "1", "--state", "{}", "--state-file", "f"}, "not both"},
      {{"listen", "--port", "1", "a.jpg"}, "unexpected argument"},
      {{"listen", "--port", "1", "--cull", "a"}, "unknown option --cull for listen"},
      {{"list", "--port", "1"}, "unknown option --port for list"},
      {{"load", "--port", "1"}, "needs --size"},
      {{"load", "--port", "1", "--size", "0"}, "at least 1 byte"},
      {{"load", "--port", "1", "--size", "4G"}, "at most"},
      {{"load", "--port", "1", "--size", "1T"}, "--size"},
      {{"load", "--port", "1", "--size", "1K", "--connections", "0"}, "--connections"},
  };
  for (const auto& c : cases) {
    // The first case adds no words, so parseOptions then gets the program name alone and must
    // report that there is no command.
    std::vector<std::string> argv = {"quillmarsh-device"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = parseOptions(argv);
    auto* error = std::get_if<std::string>(&r);
    // An ASSERT rather than an EXPECT, because the next lines dereference the pointer.
    ASSERT_NE(error, nullptr) << testing::PrintToString(c.argv);
    EXPECT_NE(error->find(c.mentions), std::string::npos) << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
  }
}

TEST(Options, Sizes) {
  // The last two cases overflow in different places: twenty nines do not fit 64 bits even before a
  // suffix, while 17179869184 is 2^34 and fits, but times 2^30 for G gives 2^64, one past the
  // largest value. Suffixes are case-sensitive, so 3k is refused.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},           {"4096", 4096},     {"64K", 65536},       {"200KiB", 204800},
      {"32M", 32u << 20}, {"1G", 1ull << 30}, {"", std::nullopt},   {"K", std::nullopt},
      {"-1", std::nullopt}, {"1.5M", std::nullopt}, {"3k", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"17179869184G", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseSize(text), want) << text;
}

TEST(Options, Decimals) {
  // Digits may be missing on one side of the point but not on both, and an exponent needs at least
  // one digit. A leading plus, surrounding spaces, hexadecimal, inf and nan are refused, as is
  // 1e999, which is too large for a double. The whole text has to match, so 1.2.3 does not pass as
  // 1.2.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"3", 3.0},        {"0.5", 0.5},       {"-2.25", -2.25},     {"10.", 10.0},
      {".5", 0.5},       {"1e3", 1000.0},    {"2.5E-1", 0.25},     {"1e+2", 100.0},
      {"0", 0.0},        {"", std::nullopt}, {".", std::nullopt},  {"-", std::nullopt},
      {"+1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1,5", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"1e999", std::nullopt}, {"1.2.3", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDecimal(text), want) << text;
}

TEST(Options, CullFields) {
  auto full = parseCull("IMG 1.JPG,-2,reject,blue");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "IMG 1.JPG");
  EXPECT_EQ(full->rating, -2);
  EXPECT_EQ(full->flag, "reject");
  EXPECT_EQ(full->color, "blue");
  // Fields left off the end take the defaults: rating 0, flag and colour "none".
  auto bare = parseCull("X");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rating, 0);
  EXPECT_EQ(bare->flag, "none");
  EXPECT_EQ(bare->color, "none");
  // Fields that are present but empty get the same defaults as missing ones.
  auto gaps = parseCull("X,,pick,");
  ASSERT_TRUE(gaps);
  EXPECT_EQ(gaps->rating, 0);
  EXPECT_EQ(gaps->flag, "pick");
  EXPECT_EQ(gaps->color, "none");
  // Only three commas separate fields: a colour may hold more.
  EXPECT_EQ(parseCull("X,1,pick,a,b")->color, "a,b");
  // The name is the one field without a default.
  EXPECT_FALSE(parseCull(""));
}

TEST(Payloads, HelloSkipsTwoBytesThenJson) {
  // The quotes in the name have to be escaped in the JSON and come back unchanged after parsing.
  Bytes p = helloPayload({"Tab \"1\"", "", "Shoot: 1/2"});
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  auto j = nlohmann::json::parse(p.begin() + 2, p.end());
  EXPECT_EQ(j["name"], "Tab \"1\"");
  EXPECT_EQ(j["camera"], "");
  EXPECT_EQ(j["session"], "Shoot: 1/2");
  // An empty session leaves its key out, whereas the empty camera above stays as an empty string.
  Bytes noSession = helloPayload({"A", "B", ""});
  EXPECT_FALSE(nlohmann::json::parse(noSession.begin() + 2, noSession.end()).contains("session"));
}

TEST(Payloads, FilePrefix) {
  auto p = fileFramePrefix("photo.jpg", 512);
  ASSERT_TRUE(p);
  // 'Q' 'M' 1, type 1, length 2 + 9 + 512 = 523 little-endian, name length 9.
  Bytes head = {0x51, 0x4D, 0x01, 0x01, 0x0B, 0x02, 0x00, 0x00, 0x09, 0x00};
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 10), head);
  EXPECT_EQ(std::string(p->begin() + 10, p->end()), "photo.jpg");
  // With no name and no content, what is left is the 8-byte frame header and the 2-byte name
  // length.
  EXPECT_EQ(fileFramePrefix("", 0)->size(), 10u);

  // The length field counts the name too: the largest content fills it exactly.
  auto full = fileFramePrefix("ab", maxFileContent(2));
  ASSERT_TRUE(full);
  // The length field starts at byte 4. For a two-byte name the largest content is 4294967295 - 2 -
  // 2 = 4294967291 bytes, and one byte more would no longer fit the field.
  EXPECT_EQ(readLe32(full->data() + 4), UINT32_MAX);
  EXPECT_FALSE(fileFramePrefix("ab", maxFileContent(2) + 1));
  // 65535 is the longest name the two-byte name length can express.
  EXPECT_TRUE(fileFramePrefix(std::string(65535, 'n'), 1));
  EXPECT_FALSE(fileFramePrefix(std::string(65536, 'n'), 1));
}

TEST(Payloads, CommandLineIsOneJsonLine) {
  auto line = [](std::string_view s) {
    return commandLine(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(line(R"({"cmd":"requestState"})"), R"({"cmd":"requestState"})");
  // Key order is kept; white space and a trailing CR LF are not.
  EXPECT_EQ(line("{ \"z\": 1, \"a\": [true] }\r\n"), R"({"z":1,"a":[true]})");
  // Text that does not parse is wrapped whole, so its line feed survives in escaped form and the
  // output is still one line.
  EXPECT_EQ(line("not json\n"), R"({"invalid":"not json\n"})");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD;
  // otherwise the output would not be valid JSON text.
  EXPECT_EQ(line("\xff{}"), "{\"invalid\":\"\xEF\xBF\xBD{}\"}");
  EXPECT_EQ(line(""), R"({"invalid":""})");
}

}  // namespace
}  // namespace qm::device
