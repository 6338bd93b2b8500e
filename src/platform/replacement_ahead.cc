// Replacements made ahead; see replacement_ahead.h.

#include "platform/replacement_ahead.h"

#include <utility>

#include "platform/worker_pool.h"

namespace qm::fs {

ReplacementAhead::ReplacementAhead(std::string target)
    : shared_(std::make_shared<Shared>()) {
  shared_->target = std::move(target);
}

FileReplacement ReplacementAhead::begin() {
  if (!shared_->ready.isOpen()) return FileReplacement::begin(shared_->target);
  FileReplacement r = std::move(shared_->ready);
  shared_->ready = FileReplacement();
  return r;
}

void ReplacementAhead::prepareNext(WorkerPool* workers) {
  Shared& s = *shared_;
  if (workers == nullptr || s.making || s.inMemory || s.ready.isOpen()) return;
  s.making = true;
  // Held by both steps; a result the loop never takes (the pool or this
  // object gone first) removes its temporary file when the last step goes.
  auto made = std::make_shared<FileReplacement>();
  auto inMemory = std::make_shared<bool>(false);
  workers->run(
      [made, inMemory, target = s.target] {
        *made = FileReplacement::begin(target);
        if (made->isOpen() && made->file()->isOnMemoryVolume()) {
          *inMemory = true;
          made->abandon();
        }
        return 0;
      },
      [weak = std::weak_ptr<Shared>(shared_), made, inMemory](int) {
        std::shared_ptr<Shared> s = weak.lock();
        if (!s) return;
        s->making = false;
        s->inMemory = *inMemory;
        if (!s->ready.isOpen()) s->ready = std::move(*made);
      });
}

void ReplacementAhead::discard() { shared_->ready.abandon(); }

}  // namespace qm::fs
