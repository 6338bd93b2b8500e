// The file-name rules of both systems, from one table of hostile and
// Windows-special names: what each refuses, what each stores as sent, and
// that the counter names of a name Windows cannot keep are storable there.

#include "ingest/name_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

enum Fate { refused, storedAsSent, renamed };

TEST(NameRules, HostileAndWindowsSpecialNames) {
  struct Case {
    std::string name;
    Fate posix;
    Fate windows;
    std::string windowsFirstCounter;  // for names Windows renames
  };
  const std::vector<Case> cases = {
      {"photo.jpg", storedAsSent, storedAsSent, ""},
      {"caf\xC3\xA9 .jpg", storedAsSent, storedAsSent, ""},
      {"a. b.jpg", storedAsSent, storedAsSent, ""},
      {"CONSOLE.jpg", storedAsSent, storedAsSent, ""},
      {"COM10.txt", storedAsSent, storedAsSent, ""},
      {"LPT0", storedAsSent, storedAsSent, ""},
      {"x.NUL", storedAsSent, storedAsSent, ""},
      {".hidden", storedAsSent, storedAsSent, ""},
      // Another folder, a stream, a device path or characters Windows
      // forbids: refused like a slash.
      {"sub/photo.jpg", refused, refused, ""},
      {"../escape.jpg", refused, refused, ""},
      {std::string("a\0b", 3), refused, refused, ""},
      {"..\\escape.jpg", storedAsSent, refused, ""},
      {"..\\..\\..\\x.jpg", storedAsSent, refused, ""},
      {"sub\\photo.jpg", storedAsSent, refused, ""},
      {"a:b", storedAsSent, refused, ""},
      {"photo.jpg:hidden", storedAsSent, refused, ""},
      {"C:x.jpg", storedAsSent, refused, ""},
      {"\\\\.\\NUL", storedAsSent, refused, ""},
      {"what?.jpg", storedAsSent, refused, ""},
      {"*.jpg", storedAsSent, refused, ""},
      {"\"q\".jpg", storedAsSent, refused, ""},
      {"<a>.jpg", storedAsSent, refused, ""},
      {"a|b.jpg", storedAsSent, refused, ""},
      {"tab\t.jpg", storedAsSent, refused, ""},
      {"\x1F.jpg", storedAsSent, refused, ""},
      // Names that would be the folder itself or its parent.
      {"", renamed, renamed, "-1"},
      {".", renamed, renamed, ".-1"},
      {"..", renamed, renamed, ".-1"},
      // Devices, in any case, alone or before an extension, and names the
      // system would store without their trailing dots or spaces.
      {"NUL.jpg", storedAsSent, renamed, "NUL-1.jpg"},
      {"con", storedAsSent, renamed, "con-1"},
      {"Aux.tar.gz", storedAsSent, renamed, "Aux-1.tar.gz"},
      {"prn.", storedAsSent, renamed, "prn-1"},
      {"COM1.txt", storedAsSent, renamed, "COM1-1.txt"},
      {"com9", storedAsSent, renamed, "com9-1"},
      {"lpt5.jpg", storedAsSent, renamed, "lpt5-1.jpg"},
      {"COM\xC2\xB9.jpg", storedAsSent, renamed, "COM\xC2\xB9-1.jpg"},
      {"conout$.txt", storedAsSent, renamed, "conout$-1.txt"},
      {"NUL .jpg", storedAsSent, renamed, "NUL-1 .jpg"},
      {"x.", storedAsSent, renamed, "x-1"},
      {"x ", storedAsSent, renamed, "x-1"},
      {"trail. ", storedAsSent, renamed, "trail-1"},
      {"photo.jpg.", storedAsSent, renamed, "photo-1.jpg"},
      {"...", storedAsSent, renamed, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    for (NameRules rules : {NameRules::posix, NameRules::windows}) {
      SCOPED_TRACE(rules == NameRules::posix ? "posix" : "windows");
      Fate fate = rules == NameRules::posix ? c.posix : c.windows;
      EXPECT_EQ(hasForbiddenCharacter(c.name, rules), fate == refused);
      if (fate == refused) continue;
      EXPECT_EQ(storableAsGiven(c.name, rules), fate == storedAsSent);
      if (fate == renamed && rules == NameRules::windows) {
        EXPECT_EQ(counterName(c.name, 1, rules), c.windowsFirstCounter);
      }
      // Every counter name of a name that is not refused can be stored.
      for (uint64_t i : {1, 2, 10}) {
        std::string counter = counterName(c.name, i, rules);
        EXPECT_TRUE(storableAsGiven(counter, rules)) << counter;
      }
    }
  }
}

// What a volume keeping Windows rules gets for names POSIX keeps as sent:
// forbidden characters replaced, the rest as it was, and every result either
// storable there or turned storable by its counter names.
TEST(NameRules, WindowsSafeForms) {
  struct Case {
    std::string name, safe;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", "photo.jpg"},     {"a:b", "a-b"},
      {"what?.jpg", "what-.jpg"},     {"*<>|\"\\.jpg", "------.jpg"},
      {"tab\t\x1F.jpg", "tab--.jpg"}, {"caf\xC3\xA9:.jpg", "caf\xC3\xA9-.jpg"},
      {"CON", "CON"},                 {"x.", "x."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string safe = windowsSafeName(c.name);
    EXPECT_EQ(safe, c.safe);
    EXPECT_FALSE(hasForbiddenCharacter(safe, NameRules::windows));
    EXPECT_TRUE(storableAsGiven(safe, NameRules::windows) ||
                storableAsGiven(counterName(safe, 1, NameRules::windows), NameRules::windows));
  }
}

TEST(NameRules, CounterNamesOfStorableNames) {
  for (NameRules rules : {NameRules::posix, NameRules::windows}) {
    EXPECT_EQ(counterName("photo.jpg", 2, rules), "photo-2.jpg");
    EXPECT_EQ(counterName("archive.tar.gz", 1, rules), "archive.tar-1.gz");
    EXPECT_EQ(counterName(".hidden", 1, rules), ".hidden-1");
    EXPECT_EQ(counterName("README", 3, rules), "README-3");
  }
  // POSIX keeps a trailing dot as part of the name.
  EXPECT_EQ(counterName("photo.", 1, NameRules::posix), "photo-1");
  EXPECT_EQ(counterName("...", 1, NameRules::posix), "..-1");
}

}  // namespace
}  // namespace qm
