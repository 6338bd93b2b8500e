// Choosing where a received file is stored so that nothing already in the
// directory is ever replaced.

#ifndef QM_INGEST_DESTINATION_H_
#define QM_INGEST_DESTINATION_H_

#include <string>

namespace qm {

// `dir` joined with `name` when nothing exists there, else with the first
// free counter name: base + "-" + i + ("." + extension when there is one).
// Pure apart from one existence query per candidate.
std::string nonClobberingDestination(const std::string& dir, const std::string& name);

}  // namespace qm

#endif  // QM_INGEST_DESTINATION_H_
