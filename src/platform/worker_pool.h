// A small fixed set of worker threads for the blocking file-system calls
// (flushes to the disk) that must not hold up the event loop, and the group
// commit of directory flushes built on it.
//
// Threading contract: a WorkerPool is created, fed and destroyed on the
// thread that runs its io_context (the event loop). A job's `work` runs on a
// worker thread and must touch only what it was handed; its `done` runs on
// the event loop with the result. The queue between the loop and the workers
// (with the record of idle workers, under the same mutex) is the only
// structure both sides share.

#ifndef QM_PLATFORM_WORKER_POOL_H_
#define QM_PLATFORM_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio {
class io_context;
}

namespace qm {

class WorkerPool {
 public:
  // Starts `threads` workers whose results are posted to `loop`. At most
  // `queueCapacity` jobs are queued or running at a time; later ones wait on
  // the loop's side, in order, until a job ends.
  WorkerPool(asio::io_context& loop, size_t threads, size_t queueCapacity);
  // Stops the workers after the job each is running; queued jobs are
  // dropped and their `done` never runs.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a worker, then `done(result)` on the loop. A pending job
  // keeps the loop's run() from returning. On the loop thread only.
  void run(std::function<int()> work, std::function<void(int)> done);

 private:
  struct Job {
    std::function<int()> work;
    std::function<void(int)> done;
    std::shared_ptr<void> keepsLoopRunning;  // from hand-over until posted back
  };
  // What one worker waits on: only the loop wakes it, and only when handing
  // over a job while it is idle, so a wake-up never contends with the other
  // workers' (a condition variable shared by many waiters makes the thread
  // that signals it wait for them).
  struct Slot {
    std::condition_variable wake;
    bool woken = false;
  };
  void handOver(Job job);
  void finished(std::function<void(int)> done, int result);
  void workerMain(Slot& slot);

  asio::io_context& loop_;
  const size_t capacity_;

  // Loop side only.
  size_t handedOver_ = 0;    // jobs in the shared queue or running
  std::deque<Job> backlog_;  // waiting for room in the shared queue

  // Shared with the workers.
  std::mutex mutex_;
  std::deque<Job> queue_;
  std::vector<Slot*> idle_;  // workers waiting for a job, the latest last
  bool stopping_ = false;

  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker, for the pool's life
  std::vector<std::thread> threads_;
};

// Group commit of directory flushes: a caller that has moved a file into a
// directory asks for the directory's flush and is told when a flush that
// began after its move has ended. While one flush of a directory runs, the
// requests that arrive meanwhile wait together for the next one, so one
// flush covers every move made before it and a burst of moves costs two
// flushes, not one each. Loop thread only.
//
// The flush may be another one that covers what was done before it began,
// e.g. of the whole file system that holds the directory (its data and its
// moves alike); it returns 0 or the system's error code.
class DirectoryFlushes {
 public:
  using Flush = std::function<int(const std::string& dir)>;
  explicit DirectoryFlushes(WorkerPool& pool, Flush flush = nullptr);

  // `done(ok)` runs on the loop once a flush of `dir` that started after
  // this call has ended; `ok` is false when it failed.
  void flushAfterMove(const std::string& dir, std::function<void(bool)> done);
  // The same, with the flush's error code (0: it succeeded).
  void flushAfter(const std::string& dir, std::function<void(int error)> done);

 private:
  struct Directory {
    bool running = false;
    std::vector<std::function<void(int)>> waiting;
  };
  void start(const std::string& dir, Directory& d);

  WorkerPool& pool_;
  Flush flush_;
  std::unordered_map<std::string, Directory> dirs_;
};

}  // namespace qm

#endif  // QM_PLATFORM_WORKER_POOL_H_
