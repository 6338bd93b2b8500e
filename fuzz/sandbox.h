// A private output folder for fuzz harnesses. It lives three directories
// below a fresh temporary root, and the working directory is the folder's
// parent, so a write that escapes the folder (by "..", an absolute path, or
// a relative path against the working directory) lands where checkContained
// sees it. Standard output goes to /dev/null: the receiver's progress lines
// would only slow the fuzzer down.

#ifndef QM_FUZZ_SANDBOX_H_
#define QM_FUZZ_SANDBOX_H_

#include <string>

#include "receiver/state.h"

namespace qm::fuzz {

// Creates the sandbox once per process. Returns its output folder's
// absolute path.
const std::string& sandboxFolder();

// Empties the output folder (it stays) and builds a fresh process state for
// it, which process() returns until the next reset.
void resetSandbox();
ProcessState& process();

// Aborts unless every directory between the temporary root and the output
// folder holds exactly its one expected entry.
void checkContained();

// Aborts with `what` on standard error.
[[noreturn]] void fail(const std::string& what);

}  // namespace qm::fuzz

#endif  // QM_FUZZ_SANDBOX_H_
