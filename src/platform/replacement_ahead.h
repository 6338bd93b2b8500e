// A replacement (fs.h) made ahead of need, for a file that is replaced again
// and again, many times a second. Creating a file takes its folder's lock,
// and in a folder where photos are being created and moved into place that
// lock is often held by a call waiting for the disk's journal: creating the
// next version's temporary file on a worker, while the current version is
// still being written, leaves the next version only its write and its move.
//
// Threading contract: used on the event loop only; the worker touches only
// the replacement it makes, which its result hands to the loop.

#ifndef QM_PLATFORM_REPLACEMENT_AHEAD_H_
#define QM_PLATFORM_REPLACEMENT_AHEAD_H_

#include <memory>
#include <string>

#include "platform/fs.h"

namespace qm {
class WorkerPool;
}

namespace qm::fs {

class ReplacementAhead {
 public:
  explicit ReplacementAhead(std::string target);
  ReplacementAhead(const ReplacementAhead&) = delete;
  ReplacementAhead& operator=(const ReplacementAhead&) = delete;

  // The replacement for the next version of the target: the one made ahead
  // when it is ready, else one opened now.
  FileReplacement begin();

  // A version has just been put in place, so more are likely to follow: has
  // `workers` make the next replacement ahead, unless one is ready or being
  // made. Nothing is made ahead where the target's folder is held in memory
  // (creating costs nothing there), nor when `workers` is null.
  void prepareNext(WorkerPool* workers);

  // Removes the temporary file made ahead, if any: the process is about to
  // end and leaves none behind (one being made at that moment is left).
  void discard();

 private:
  struct Shared {
    std::string target;
    FileReplacement ready;     // open when one was made ahead
    bool making = false;       // a worker is making one
    bool inMemory = false;     // the folder turned out to be held in memory
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace qm::fs

#endif  // QM_PLATFORM_REPLACEMENT_AHEAD_H_
