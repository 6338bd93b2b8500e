// The worker pool and the grouped directory flushes; see worker_pool.h.

#include "platform/worker_pool.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <utility>

#include "platform/fs.h"
#include "platform/process.h"

namespace qm {

// Runs blocking work on a fixed set of threads and lets overlapping requests to flush one
// directory share a flush. A job passes from run() through handOver() into the locked queue; a
// worker runs it unlocked and posts the result to the loop, where finished() refills the queue and
// calls back. The count and backlog stay on the loop thread, so they need no lock.
// DirectoryFlushes gives the pool at most one flush per directory at a time.
WorkerPool::WorkerPool(asio::io_context& loop, size_t threads, size_t queueCapacity)
    : loop_(loop), capacity_(queueCapacity > 0 ? queueCapacity : 1) {
  for (size_t i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this, slot = slots_[i].get()] { workerMain(*slot); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a worker cannot miss it between testing the flag and starting to
    // wait.
    stopping_ = true;
    queue_.clear();
  }
  for (auto& slot : slots_) slot->wake.notify_one();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::run(std::function<int()> work, std::function<void(int)> done) {
  Job job{std::move(work), std::move(done), nullptr};
  if (handedOver_ >= capacity_) {
    backlog_.push_back(std::move(job));
    return;
  }
  handOver(std::move(job));
}

void WorkerPool::handOver(Job job) {
  ++handedOver_;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  job.keepsLoopRunning = std::make_shared<Guard>(loop_.get_executor());
  Slot* idle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    if (!idle_.empty()) {
      idle = idle_.back();
      // Unlisted here rather than by the worker, so a second job handed over before it wakes picks
      // another worker.
      idle_.pop_back();
      idle->woken = true;
    }
  }
  // A worker that is busy takes the job when it next looks at the queue.
  if (idle) idle->wake.notify_one();
}

void WorkerPool::finished(std::function<void(int)> done, int result) {
  // The backlog moves up before the callback, so a job submitted by done() cannot overtake it: at
  // capacity 1 the count goes 1, 0, 1 and the new job waits.
  --handedOver_;
  if (!backlog_.empty()) {
    Job next = std::move(backlog_.front());
    backlog_.pop_front();
    handOver(std::move(next));
  }
  done(result);
}

void WorkerPool::workerMain(Slot& slot) {
  platform::markThisThreadAsBackground();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A woken worker may find the queue empty because a busy one took the job first; it then
      // lists itself as idle again.
      while (!stopping_ && queue_.empty()) {
        slot.woken = false;
        idle_.push_back(&slot);
        slot.wake.wait(lock, [&] { return stopping_ || slot.woken; });
      }
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    int result = job.work();
    asio::post(loop_, [this, done = std::move(job.done), result]() mutable {
      finished(std::move(done), result);
    });
    // Only now may the loop's run() return: the result is on its queue.
    job.keepsLoopRunning.reset();
  }
}

DirectoryFlushes::DirectoryFlushes(WorkerPool& pool, Flush flush)
    : pool_(pool), flush_(std::move(flush)) {
  if (!flush_) flush_ = [](const std::string& dir) { return fs::syncDirectory(dir) ? 0 : EIO; };
}

void DirectoryFlushes::flushAfterMove(const std::string& dir,
                                      std::function<void(bool)> done) {
  flushAfter(dir, [done = std::move(done)](int error) { done(error == 0); });
}

void DirectoryFlushes::flushAfter(const std::string& dir, std::function<void(int)> done) {
  Directory& d = dirs_[dir];
  d.waiting.push_back(std::move(done));
  if (!d.running) start(dir, d);
}

void DirectoryFlushes::start(const std::string& dir, Directory& d) {
  d.running = true;
  // Later requests miss this batch: if A starts a flush and B and C follow, those two share the
  // next.
  auto batch = std::make_shared<std::vector<std::function<void(int)>>>(std::move(d.waiting));
  d.waiting.clear();
  pool_.run([flush = flush_, dir] { return flush(dir); },
            [this, dir, batch](int result) {
              auto it = dirs_.find(dir);
              Directory& d = it->second;
              // The entry is restarted or erased before the callbacks run, so a callback asking
              // for the same directory again finds consistent state.
              d.running = false;
              if (!d.waiting.empty())
                start(dir, d);
              else
                dirs_.erase(it);
              for (auto& done : *batch) done(result);
            });
}

}  // namespace qm
