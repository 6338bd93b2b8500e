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

TEST(Text, FoldsNamesAsCaseAndNormalisationInsensitiveVolumesWould) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"IMG_0001.JPG", "img_0001.jpg", true},
      {".QUILLMARSH-CMD.TXT", ".quillmarsh-cmd.txt", true},
      {"caf\xC3\xA9", "cafe\xCC\x81", true},           // NFC and NFD of "café"
      {"CAF\xC3\x89", "cafe\xCC\x81", true},           // and upper case
      {"Stra\xC3\x9F" "e", "STRASSE", true},             // full case folding
      {"\xEF\xAC\x81le", "file", true},                 // compatibility ligature
      {"a\xC2\xAD" "b", "ab", true},                     // soft hyphen is ignorable
      {"\xCE\xA3", "\xCF\x82", true},                  // capital and final sigma
      {"photo.jpg", "photo.jpeg", false},
      {"cafe", "caf\xC3\xA9", false},                    // an accent is not a case
      {"\xFF\xFE", "\xFF\xFE", true},                  // not UTF-8: its own key
      {"\xFF\xFE", "\xFF\xFF", false},
      {"", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(foldedName(c.a) == foldedName(c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(foldedName("ABC"), "abc");
}

// Every ASCII character folds as the full Unicode mapping folds it, whether
// the text is all ASCII or not.
TEST(Text, AsciiFoldsLikeTheFullMapping) {
  const std::string nonAscii = "\xC3\x89";  // É, which keeps the text off the ASCII path
  for (int c = 1; c < 0x80; ++c) {
    std::string ascii(1, static_cast<char>(c));
    EXPECT_EQ(foldedName(ascii + nonAscii), foldedName(ascii) + foldedName(nonAscii)) << c;
  }
  EXPECT_EQ(foldedName(nonAscii), "\xC3\xA9");
}

// Cuts never split a character or a user-perceived one.
TEST(Text, PrefixesOfWholeClustersAndCharacters) {
  const std::string e = "e\u0301";  // é as two code points: one cluster of 3 bytes
  struct {
    std::string text;
    size_t clusters, bytes;
    std::string prefix;
  } cases[] = {
      {"abc", 2, 10, "ab"},  {"abc", 10, 2, "ab"},          {"abc", 10, 10, "abc"},
      {e + e, 10, 5, e},     {e + "x", 10, 2, ""},          {"", 10, 10, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeClusterPrefix(decode(c.text), c.clusters, c.bytes), c.prefix) << c.text;
  }
  const std::string s = "a\u00E9b";  // a, é (2 bytes), b
  EXPECT_EQ(characterStart(s, 0), 0u);
  EXPECT_EQ(characterStart(s, 1), 1u);
  EXPECT_EQ(characterStart(s, 2), 1u);
  EXPECT_EQ(characterStart(s, 3), 3u);
}

}  // namespace
}  // namespace qm::text
