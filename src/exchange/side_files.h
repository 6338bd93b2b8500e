// The side files' writes, off the event loop and in order: every step that
// may wait on the volume (creating a temporary file, writing, flushing,
// renaming, appending) runs on the side-file workers, and its result comes
// back to the loop. What each write guarantees about a power cut is
// side_file_steps.h's.
//
// Order: the replacements of one target are put in place one at a time, in
// the order asked for, and the latest wins: one still waiting while an
// earlier one runs is dropped (its temporary file removed) when a newer one
// comes, so that nothing queues up behind a slow volume however fast a
// device sends. Appends to one file are never dropped: those asked for while
// one runs go together in the next one (one write, one flush for all), and
// each caller hears of its own in the order asked.
//
// Threading contract: used on the event loop only. A worker touches only the
// replacement or bytes its job was handed; each job's result is posted back.
// Without workers every step runs at once on the caller's thread and each
// completion runs before the call returns (tests and tools); so does every
// step once a replacement has turned out to be on a memory volume, where no
// step waits for a drive (until one turns out not to be).

#ifndef QM_EXCHANGE_SIDE_FILES_H_
#define QM_EXCHANGE_SIDE_FILES_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"
#include "platform/side_file_steps.h"

namespace qm {

class WorkerPool;

class SideFiles {
 public:
  using Replacement = std::shared_ptr<fs::FileReplacement>;

  // `workers` may be null (see above); both outlive this object's jobs.
  SideFiles(WorkerPool* workers, fs::SideFileSteps& steps);
  SideFiles(const SideFiles&) = delete;
  SideFiles& operator=(const SideFiles&) = delete;

  // The workers that write the side files' content, or null when it is
  // written on the loop (no workers, or the folder is in memory).
  WorkerPool* workers() const { return memoryVolume_ ? nullptr : workers_; }

  // Replaces `target` with exactly `bytes` (replaceDurably). With
  // `unlessSameSize`, a file already at `target` with the size of `bytes` is
  // left as it is (the caller knows it wrote that very content last).
  // done(ok) on the loop; a replacement dropped for a newer one gives false.
  void replace(const std::string& target, std::string bytes, bool unlessSameSize,
               std::function<void(bool ok)> done = nullptr);

  // Opens a new replacement of `target`; done(replacement), null when it
  // cannot be created. Its file is then written by the caller's workers
  // (or on the loop when there are none) and it goes to putInPlace or
  // abandon.
  void begin(const std::string& target, std::function<void(Replacement)> done);

  // Puts a written replacement of `target` in place (replaceDurably).
  void putInPlace(const std::string& target, Replacement replacement,
                  std::function<void(bool ok)> done = nullptr);

  // Removes an unfinished replacement's temporary file.
  void abandon(Replacement replacement);

  // Appends `line` to the file at `path` (appendDurably); done(outcome) on
  // the loop.
  void append(const std::string& path, std::string line,
              std::function<void(const fs::AppendOutcome&)> done);

  // Removes the temporary files of replacements begun and not yet put in
  // place or abandoned: the process is about to end and leaves none behind.
  // (A replacement being made by a worker at this moment has no name known
  // here yet; the next start removes it.)
  void removeTemporaries();

 private:
  struct Job {
    std::string bytes;         // replace(): the content
    bool unlessSameSize = false;
    Replacement replacement;   // putInPlace(): the written replacement
    std::string temporary;     // its temporary file's path
    std::function<void(bool)> done;
  };
  struct Lane {
    bool running = false;
    std::optional<Job> waiting;
  };
  struct Appends {
    bool running = false;
    std::string batch;  // lines asked for while an append runs
    std::vector<std::function<void(const fs::AppendOutcome&)>> waiting;
  };

  void enqueue(const std::string& target, Job job);
  void runLane(const std::string& target, Job job);
  void laneDone(const std::string& target, Job job, bool ok);
  void drop(Job job);
  void startAppend(const std::string& path, Appends& a);
  void appendDone(const std::string& path,
                  std::vector<std::function<void(const fs::AppendOutcome&)>> callers,
                  const fs::AppendOutcome& outcome);
  // Runs `work` on a worker (at once without workers), then `done`.
  void run(std::function<int()> work, std::function<void(int)> done);

  WorkerPool* workers_;
  fs::SideFileSteps& steps_;
  // The last replacement made was on a memory volume: steps run at once.
  bool memoryVolume_ = false;
  std::unordered_map<std::string, Lane> lanes_;
  std::unordered_map<std::string, Appends> appends_;
  std::unordered_set<std::string> temporaries_;  // begun, not yet put in place or abandoned
};

}  // namespace qm

#endif  // QM_EXCHANGE_SIDE_FILES_H_
