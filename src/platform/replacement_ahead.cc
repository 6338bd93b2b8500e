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
  return std::move(shared_->ready);  // leaves it closed
}

void ReplacementAhead::prepareNext(WorkerPool* workers) {
  Shared& s = *shared_;
  if (workers == nullptr || s.making || s.inMemory || s.ready.isOpen()) return;
  s.making = true;
  // Held by both steps; a result the loop never takes (the pool or this
  // object gone first) removes its temporary file when the last step goes.
  struct Made {
    FileReplacement replacement;
    bool inMemory = false;
  };
  auto made = std::make_shared<Made>();
  workers->run(
      [made, target = s.target] {
        made->replacement = FileReplacement::begin(target);
        if (made->replacement.isOpen() && made->replacement.file()->isOnMemoryVolume()) {
          made->inMemory = true;
          made->replacement.abandon();
        }
        return 0;
      },
      [weak = std::weak_ptr<Shared>(shared_), made](int) {
        std::shared_ptr<Shared> s = weak.lock();
        if (!s) return;
        s->making = false;
        s->inMemory = made->inMemory;
        s->ready = std::move(made->replacement);
      });
}

void ReplacementAhead::discard() { shared_->ready.abandon(); }

}  // namespace qm::fs
