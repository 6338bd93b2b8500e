// Text services: strict UTF-8, categories and user-perceived characters.

#include "platform/text.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(Text, ValidatesUtf8Strictly) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x93\xB7", true},      // U+1F4F7
      {"\xC0\xAF", false},             // overlong '/'
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xC3", false},                 // truncated
      {"\x80", false},                 // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
  EXPECT_EQ(encode(decode("caf\xC3\xA9 \xF0\x9F\x93\xB7")), "caf\xC3\xA9 \xF0\x9F\x93\xB7");
}

TEST(Text, Categories) {
  EXPECT_TRUE(isControlOrFormat(U'\n'));
  EXPECT_TRUE(isControlOrFormat(0x200B));   // zero width space (Cf)
  EXPECT_TRUE(isControlOrFormat(0x202E));   // right-to-left override (Cf)
  EXPECT_FALSE(isControlOrFormat(U'a'));
  EXPECT_TRUE(isSeparator(0x2028));         // line separator (Zl)
  EXPECT_TRUE(isSpaceSeparator(0x00A0));    // no-break space
  EXPECT_FALSE(isSeparator(U'\t'));         // a control, not a separator
}

TEST(Text, CountsGraphemeClustersNotCodePoints) {
  // e + combining acute, a flag (two regional indicators), a family emoji
  // joined by ZWJ: three user-perceived characters, nine code points.
  std::vector<char32_t> s = {U'e', 0x0301, 0x1F1E9, 0x1F1EA,
                             0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467};
  EXPECT_EQ(firstGraphemeClusters(s, 2), (std::vector<char32_t>{U'e', 0x0301, 0x1F1E9, 0x1F1EA}));
  EXPECT_EQ(firstGraphemeClusters(s, 3), s);
  EXPECT_EQ(firstGraphemeClusters(s, 120), s);
  EXPECT_TRUE(firstGraphemeClusters(s, 0).empty());
}

}  // namespace
}  // namespace qm::text
