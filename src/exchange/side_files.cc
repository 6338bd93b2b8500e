// The side files' writes off the loop; see side_files.h.

#include "exchange/side_files.h"

#include <utility>

#include "platform/worker_pool.h"

namespace qm {

SideFiles::SideFiles(WorkerPool* workers, fs::SideFileSteps& steps)
    : workers_(workers), steps_(steps) {}

// In the direct case `done` has run before this returns, so callers must have their state in order
// before the call and not rely on map entries after it.
void SideFiles::run(std::function<int()> work, std::function<void(int)> done) {
  if (workers_ == nullptr || memoryVolume_) {
    done(work());
    return;
  }
  workers_->run(std::move(work), std::move(done));
}

void SideFiles::replace(const std::string& target, std::string bytes, bool unlessSameSize,
                        std::function<void(bool)> done) {
  Job job;
  job.bytes = std::move(bytes);
  job.unlessSameSize = unlessSameSize;
  job.done = std::move(done);
  enqueue(target, std::move(job));
}

void SideFiles::begin(const std::string& target, std::function<void(Replacement)> done) {
  auto made = std::make_shared<fs::FileReplacement>();
  // 2: opened on a memory volume.
  run([&steps = steps_, target, made] {
        *made = steps.begin(target);
        if (!made->isOpen()) return 0;
        return made->file()->isOnMemoryVolume() ? 2 : 1;
      },
      [this, made, done = std::move(done)](int opened) {
        // A failed open tells nothing about the volume, so the earlier answer stands.
        if (opened != 0) memoryVolume_ = opened == 2;
        if (!opened) {
          done(nullptr);
          return;
        }
        // An empty path means there is no name to remove later, so nothing is recorded.
        if (!made->temporaryPath().empty()) temporaries_.insert(made->temporaryPath());
        done(made);
      });
}

void SideFiles::putInPlace(const std::string& target, Replacement replacement,
                           std::function<void(bool)> done) {
  Job job;
  // Copied before the replacement is moved away; laneDone needs the name to take it out of
  // temporaries_.
  job.temporary = replacement ? replacement->temporaryPath() : std::string();
  job.replacement = std::move(replacement);
  job.done = std::move(done);
  enqueue(target, std::move(job));
}

void SideFiles::abandon(Replacement replacement) {
  if (!replacement) return;
  std::string temporary = replacement->temporaryPath();
  run([replacement = std::move(replacement)] {
        replacement->abandon();
        return 0;
      },
      [this, temporary](int) { temporaries_.erase(temporary); });
}

// One job runs per target and at most one waits. With 1 running, 2 waits until 3 comes; 2 then
// hears false and 3 takes its place.
void SideFiles::enqueue(const std::string& target, Job job) {
  Lane& lane = lanes_[target];
  if (!lane.running) {
    // Set before runLane, which may finish the job and erase this lane before it returns; `lane`
    // must not be used after that call.
    lane.running = true;
    runLane(target, std::move(job));
    return;
  }
  // Only the latest counts: one that has not started yet gives way.
  if (lane.waiting) drop(std::move(*lane.waiting));
  lane.waiting = std::move(job);
}

void SideFiles::runLane(const std::string& target, Job job) {
  // Shared by both closures: the work reads the job, and the completion moves it out once the work
  // is over.
  auto held = std::make_shared<Job>(std::move(job));
  // The work holds only what it was handed: the steps, the path and the job.
  run([&steps = steps_, target, held] {
        if (held->replacement) {
          if (!held->replacement->isOpen()) return 0;
          return fs::replaceDurably(steps, *held->replacement) ? 1 : 0;
        }
        // The size is read when the job runs, not when it was asked for, so earlier jobs of this
        // lane have already finished. A match reports success without writing.
        if (held->unlessSameSize && fs::fileSize(target) == held->bytes.size()) return 1;
        return fs::replaceDurably(steps, target, held->bytes) ? 1 : 0;
      },
      [this, target, held](int ok) { laneDone(target, std::move(*held), ok != 0); });
}

void SideFiles::laneDone(const std::string& target, Job job, bool ok) {
  // Done on failure too: the name is no longer tracked once its job is over.
  if (!job.temporary.empty()) temporaries_.erase(job.temporary);
  std::optional<Job> next;
  auto it = lanes_.find(target);
  if (it != lanes_.end()) {
    next = std::move(it->second.waiting);
    // A moved-from optional still counts as holding a value. Without the reset the next laneDone
    // would run an emptied job.
    it->second.waiting.reset();
    // With nothing waiting the lane goes before the completion runs, so a replacement asked for
    // there starts a new lane at once.
    if (!next) lanes_.erase(it);
  }
  // The lane stays running while a next job exists, so anything the
  // completion asks for waits behind it.
  if (job.done) job.done(ok);
  if (next) runLane(target, std::move(*next));
}

// The caller hears false before the removal is asked for. A job from replace() has no replacement,
// which abandon ignores.
void SideFiles::drop(Job job) {
  if (job.done) job.done(false);
  abandon(std::move(job.replacement));
}

void SideFiles::append(const std::string& path, std::string line,
                       std::function<void(const fs::AppendOutcome&)> done) {
  Appends& a = appends_[path];
  a.batch += line;
  a.waiting.push_back(std::move(done));
  // An idle file is written at once with just this line; otherwise the line stays in the batch
  // until appendDone starts the next write.
  if (!a.running) startAppend(path, a);
}

// Takes the batch and its callers together, so each caller hears the outcome of the write that
// held its line. `a` may be erased by the time run returns.
void SideFiles::startAppend(const std::string& path, Appends& a) {
  a.running = true;
  auto bytes = std::make_shared<std::string>(std::move(a.batch));
  a.batch.clear();
  auto callers = std::make_shared<std::vector<std::function<void(const fs::AppendOutcome&)>>>(
      std::move(a.waiting));
  a.waiting.clear();
  auto outcome = std::make_shared<fs::AppendOutcome>();
  run([&steps = steps_, path, bytes, outcome] {
        *outcome = fs::appendDurably(steps, path, *bytes);
        return 0;
      },
      [this, path, callers, outcome](int) { appendDone(path, std::move(*callers), *outcome); });
}

void SideFiles::appendDone(
    const std::string& path,
    std::vector<std::function<void(const fs::AppendOutcome&)>> callers,
    const fs::AppendOutcome& outcome) {
  // Cleared before the callers are told; otherwise a line appended from a completion would only be
  // gathered.
  appends_[path].running = false;
  // A caller may append again from its completion; that starts the next
  // write at once, with the lines gathered meanwhile.
  for (auto& done : callers)
    if (done) done(outcome);
  // Looked up afresh, since an append made in a completion may already have finished and erased
  // the entry. If one is still running, its own appendDone carries on from there.
  auto it = appends_.find(path);
  if (it == appends_.end() || it->second.running) return;
  if (it->second.waiting.empty()) {
    appends_.erase(it);
    return;
  }
  startAppend(path, it->second);
}

void SideFiles::removeTemporaries() {
  // Names leave the set only when a job completes, so files still waiting to be moved or abandoned
  // are covered too.
  for (const std::string& temporary : temporaries_) fs::removeFile(temporary);
  temporaries_.clear();
}

}  // namespace qm
