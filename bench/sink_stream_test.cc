// The reference sink must store exactly what the receiver would, whatever
// the read boundaries, or the benchmark compares against a sink that cheats.

#include "bench/sink_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qm::bench {
namespace {

// Builds the 8-byte header that consume() expects, with the length's low byte first: 300 bytes
// become 0x2C 0x01 0 0.
std::string frame(uint8_t type, const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string h = {'Q', 'M', 1, static_cast<char>(type), static_cast<char>(n), static_cast<char>(n >> 8),
                   static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  return h + payload;
}

// The frame length covers the two name-length bytes as well: "a.jpg" with "hello" gives 2 + 5 + 5
// = 12.
std::string file(const std::string& name, const std::string& content) {
  std::string len = {static_cast<char>(name.size()), static_cast<char>(name.size() >> 8)};
  return frame(1, len + name + content);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SinkStream, StoresFramesWhateverTheReadBoundaries) {
  // Mixes stored frames with ones that must leave no file: an unused type, a nameless file, a file
  // frame too short for a name length, and an empty file.
  const std::string stream = file("a.jpg", "hello") + frame(0, "") + frame(3, std::string("\0\0{}", 4)) +
                             frame(5, "JPG") + file("", "nameless") + frame(1, "x") +
                             file("b.raf", std::string(70000, 'b')) + frame(5, "") + file("c", "");
  // One byte at a time cuts every header and name, 7 shifts the cuts across the frames, and the
  // whole stream puts all frames into one call.
  for (size_t chunk : {size_t{1}, size_t{7}, stream.size()}) {
    auto dir = std::filesystem::temp_directory_path() / ("qm-sink-" + std::to_string(chunk));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string replies;
    {
      // No Finish is passed, so each file is synced and renamed inside consume() and can be
      // checked right afterwards.
      SinkStream s(dir.string(), true, [&](const std::string& r) { replies += r; });
      for (size_t at = 0; at < stream.size(); at += chunk) {
        ASSERT_TRUE(s.consume(reinterpret_cast<const uint8_t*>(stream.data()) + at,
                              std::min(chunk, stream.size() - at)));
      }
      s.end();
    }
    EXPECT_EQ(slurp(dir / "a.jpg"), "hello") << chunk;
    EXPECT_EQ(slurp(dir / "b.raf"), std::string(70000, 'b')) << chunk;
    EXPECT_EQ(slurp(dir / ".quillmarsh-live.jpg"), "") << chunk;  // the latest frame is empty
    // frame() computes the length from the text, which checks the length written by hand in the
    // sink's reply.
    EXPECT_EQ(replies, frame(6, R"({"cmd":"requestState"})")) << chunk;
    size_t entries = std::distance(std::filesystem::directory_iterator(dir), {});
    // The three are a.jpg, b.raf and the live file.
    EXPECT_EQ(entries, 3u) << chunk;  // no part files, nothing for "" or "c"
    std::filesystem::remove_all(dir);
  }
}

TEST(SinkStream, BadHeaderStopsAndCutFileIsRemoved) {
  auto dir = std::filesystem::temp_directory_path() / "qm-sink-cut";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  SinkStream s(dir.string(), false, [](const std::string&) {});
  // Of the 15 bytes, 8 are header, 2 name length and 1 name, so the cut falls after 4 of the 10
  // content bytes, with the part file open.
  std::string cut = file("p", "0123456789").substr(0, 15);
  EXPECT_TRUE(s.consume(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
  EXPECT_TRUE(std::filesystem::exists(dir / "p.part"));
  s.end();
  EXPECT_FALSE(std::filesystem::exists(dir / "p.part"));
  SinkStream t(dir.string(), false, [](const std::string&) {});
  // All 8 bytes are needed, since the header is judged only once it is complete; the wrong second
  // byte then makes consume() return false.
  std::string bad("QX\x01\x01\0\0\0\0", 8);
  EXPECT_FALSE(t.consume(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::bench
