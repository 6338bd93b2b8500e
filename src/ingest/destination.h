// Choosing where a received file is stored so that nothing already in the
// directory is ever replaced.

#ifndef QM_INGEST_DESTINATION_H_
#define QM_INGEST_DESTINATION_H_

#include <cstdint>
#include <string>

namespace qm {

// The i-th counter name of `name` (i >= 1): base + "-" + i + ("." +
// extension when there is one). The extension is the text after the last "."
// unless that "." is the name's first character; the base is the rest
// without that ".".
std::string counterName(const std::string& name, uint64_t i);

// Names that resolve to a directory whatever the directory holds: the empty
// name, "." and "..". They are never free, and go straight to their counter
// names.
bool namesADirectory(const std::string& name);

// `dir` joined with `name` when nothing exists there, else with the first
// free counter name (counterName), i counting from 1 on every call so that
// gaps are filled. "Exists" follows symbolic links.
//
// The result always lies directly inside `dir`: the empty name, "." and ".."
// (which would name `dir` itself or its parent) are taken by definition and
// go straight to their counter names. The name must not contain a slash.
// Creates, reserves and changes nothing: one existence query per candidate.
std::string nonClobberingDestination(const std::string& dir, const std::string& name);

}  // namespace qm

#endif  // QM_INGEST_DESTINATION_H_
