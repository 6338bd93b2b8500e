// Choosing where a received file is stored so that nothing already in the
// directory is ever replaced.

#ifndef QM_INGEST_DESTINATION_H_
#define QM_INGEST_DESTINATION_H_

#include <string>

#include "ingest/name_rules.h"

namespace qm {

// `dir` joined with `name` when nothing exists there, else with the first
// free counter name (counterName), i counting from 1 on every call so that
// gaps are filled. "Exists" follows symbolic links.
//
// The result always lies directly inside `dir`: a name that is not storable
// as given (storableAsGiven: the empty name, "." and "..", which would name
// `dir` itself or its parent, and on Windows a device name or a trailing dot
// or space) is taken by definition and goes straight to its counter names.
// The name must hold no forbidden character (hasForbiddenCharacter).
// Creates, reserves and changes nothing: one existence query per candidate.
std::string nonClobberingDestination(const std::string& dir, const std::string& name);

}  // namespace qm

#endif  // QM_INGEST_DESTINATION_H_
