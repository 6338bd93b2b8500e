// Non-clobbering destination names; see destination.h.

#include "ingest/destination.h"

#include <cstdint>

#include "ingest/name_rules.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace qm {

std::string DestinationCandidates::next() {
  // Counting before returning leaves counter_ at 1 after the name itself, which lastWasTheName()
  // tests for; a name not storable as given starts at 1 and skips it.
  uint64_t i = counter_++;
  return i == 0 ? name_ : counterName(name_, i, rules_);
}

bool isValidName(const std::string& name) {
  return text::isValidUtf8(name) && !hasForbiddenCharacter(name);
}

std::string shortened(const std::string& name, size_t excess) {
  size_t dot = name.find_last_of('.');
  // A leading dot starts no extension, so ".hidden" is all base.
  if (dot == std::string::npos || dot == 0) dot = name.size();
  size_t cut = dot > excess ? dot - excess : 0;
  // The excess uses up the base: "abc.jpg" less 5 drops the extension too and gives "ab".
  if (cut == 0) {
    cut = name.size() > excess ? name.size() - excess : 0;
    dot = name.size();
  }
  // Moves back to a character's start, so more than `excess` bytes may go.
  cut = text::characterStart(name, cut);
  return name.substr(0, cut) + name.substr(dot);
}

std::string temporaryName(const std::string& name, const std::string& tag) {
  static constexpr std::string_view kPartSuffix = ".part";
  // Unsigned, so the tag must leave room for the suffix; with a 255-byte limit, ".2" leaves 248.
  size_t room = fs::kMaxNameBytes - tag.size() - kPartSuffix.size();
  size_t keep = name.size() > room ? text::characterStart(name, room) : name.size();
  return name.substr(0, keep) + tag + std::string(kPartSuffix);
}

bool isSideFileName(const std::vector<std::string>& sideFileNames,
                    const std::string& component) {
  std::string folded = text::foldedName(component);
  for (const std::string& side : sideFileNames) {
    if (folded == text::foldedName(side)) return true;
  }
  return false;
}

std::string nonClobberingDestination(const std::string& dir, const std::string& name) {
  // Unbounded like the counter sequence itself: a directory holds finitely
  // many entries, so some candidate is free.
  DestinationCandidates candidates(name);
  for (;;) {
    // Nothing is reserved: another writer may take the path before the caller uses it.
    std::string path = fs::join(dir, candidates.next());
    if (!fs::pathExists(path)) return path;
  }
}

}  // namespace qm
