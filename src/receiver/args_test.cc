// The command-line scan, as a table of argument lists.

#include "receiver/args.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Each row pairs an argument list with the values scanArgs must leave in Args, and a single loop
// compares them field by field.
struct Case {
  std::vector<std::string> argv;
  std::string folder;
  // nullopt means no name was stored, which differs from the empty name the last row expects.
  std::optional<std::string> name;
  std::string heartbeat;
};

TEST(ScanArgs, Table) {
  // A value may look like an option: in "--name --folder /x" the name becomes "--folder", and "/x"
  // is then passed over, leaving folder empty.
  const Case cases[] = {
      {{"rx"}, "", std::nullopt, ""},
      {{"rx", "--folder"}, "", std::nullopt, ""},
      {{"rx", "--folder", ""}, "", std::nullopt, ""},
      {{"rx", "--folder", "/a"}, "/a", std::nullopt, ""},
      {{"rx", "--folder", "/a", "--folder", "/b"}, "/b", std::nullopt, ""},
      {{"rx", "--name", "--folder", "/x"}, "", "--folder", ""},
      {{"rx", "--name", "--folder", "/x", "--folder", "/y"}, "/y", "--folder", ""},
      {{"rx", "junk", "--folder", "p", "-v", "--heartbeat", "hb"}, "p", std::nullopt, "hb"},
      {{"rx", "--folder=/x"}, "", std::nullopt, ""},
      {{"rx", "--FOLDER", "/x"}, "", std::nullopt, ""},
      {{"rx", "--folder", "--name"}, "--name", std::nullopt, ""},
      {{"rx", "--heartbeat", "", "--folder", "f"}, "f", std::nullopt, ""},
      {{"rx", "--folder", "f", "--name", ""}, "f", "", ""},
  };
  for (const Case& c : cases) {
    Args a = scanArgs(c.argv);
    std::string shown;
    // Brackets make an empty argument visible as [] in a failure message.
    for (auto& s : c.argv) shown += "[" + s + "]";
    EXPECT_EQ(a.folder, c.folder) << shown;
    EXPECT_EQ(a.serviceName, c.name) << shown;
    EXPECT_EQ(a.heartbeat, c.heartbeat) << shown;
  }
}

}  // namespace
}  // namespace qm
