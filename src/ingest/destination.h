// Choosing where a received file is stored so that nothing already in the
// directory is ever replaced.

#ifndef QM_INGEST_DESTINATION_H_
#define QM_INGEST_DESTINATION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/name_rules.h"

namespace qm {

// The names the destination rule tries for `name`, in its order: the name
// itself, unless it is not storable as given under `rules` (storableAsGiven:
// it names a directory, or under Windows rules a device or ends in a dot or
// space), then its counter names from 1 (counterName).
class DestinationCandidates {
 public:
  explicit DestinationCandidates(std::string name, NameRules rules = kHostNameRules)
      : name_(std::move(name)), rules_(rules) {
    if (!storableAsGiven(name_, rules_)) counter_ = 1;
  }

  // The next candidate; the sequence never ends.
  std::string next();

  // True when the candidate last returned was the name itself.
  bool lastWasTheName() const { return counter_ == 1 && storableAsGiven(name_, rules_); }

 private:
  std::string name_;
  NameRules rules_;
  uint64_t counter_ = 0;  // of the next candidate; 0 is the name itself
};

// A name the system can store as one file name as it stands: well-formed
// UTF-8 holding no character that cannot be in one file name here
// (hasForbiddenCharacter: a slash would reach another directory, a NUL make
// the system call see a shorter name; on Windows also a separator, a stream
// or a device path).
bool isValidName(const std::string& name);

// `name` with `excess` more bytes cut from the end of its base name (before
// the last extension, at a character boundary), or from its end when the
// base is too short. Empty when nothing is left.
std::string shortened(const std::string& name, size_t excess);

// The temporary file name for `name`: name + tag + ".part", with `name` cut
// at a character boundary first when the whole would pass the system's limit
// on one name (fs::kMaxNameBytes).
std::string temporaryName(const std::string& name, const std::string& tag);

// True when `component` names one of `sideFileNames` (given in their folded
// form) as a case- and normalisation-folding file system would compare them.
bool isSideFileName(const std::vector<std::string>& sideFileNames,
                    const std::string& component);

// `dir` joined with `name` when nothing exists there, else with the first
// free counter name (counterName), i counting from 1 on every call so that
// gaps are filled. "Exists" follows symbolic links.
//
// The result always lies directly inside `dir`: a name that is not storable
// as given (the empty name, "." and "..", which would name `dir` itself or
// its parent, and on Windows a device name or a trailing dot or space) is
// taken by definition and goes straight to its counter names. The name must
// be valid (isValidName).
// Creates, reserves and changes nothing: one existence query per candidate.
std::string nonClobberingDestination(const std::string& dir, const std::string& name);

}  // namespace qm

#endif  // QM_INGEST_DESTINATION_H_
