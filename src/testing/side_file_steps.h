// Side-file steps for tests: the system's steps (side_file_steps.h),
// wrapped so that a test sees their order and can hold, fail or refuse
// them. Steps may run on workers; everything shared is under one mutex.

#ifndef QM_TESTING_SIDE_FILE_STEPS_H_
#define QM_TESTING_SIDE_FILE_STEPS_H_

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/side_file_steps.h"

namespace qm::testing {

class WrappedSteps : public fs::SideFileSteps {
 public:
  // What the test sets, before or while steps run.
  void holdFlushes(bool hold) {
    std::lock_guard lock(mutex_);
    held_ = hold;
    changed_.notify_all();
  }
  void failFlushes(bool fail) { set(failFlushes_, fail); }
  void refuseAppends(bool refuse) { set(refuseAppends_, refuse); }
  // Temporary files always named, as on volumes without unnamed files.
  void nameTemporaries(bool named) { set(named_, named); }
  void forgetSteps() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

  // Each step in the order run: "begin <name>", "write <bytes>", "flush",
  // "rename <name> = <content moved into place>", "flush folder",
  // "append <bytes>", "read <name>", and the held ones that failed or were
  // refused.
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // Waits (bounded) until `n` flushes are held.
  bool waitForHeldFlushes(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

  fs::FileReplacement begin(const std::string& target) override {
    record("begin " + fs::lastComponent(target));
    return get(named_) ? fs::FileReplacement::beginNamed(target) : SideFileSteps::begin(target);
  }
  bool write(fs::WritableFile& file, std::string_view bytes) override {
    record("write " + std::string(bytes));
    return SideFileSteps::write(file, bytes);
  }
  // Every file counts as on a disk, so that the flushes show in any folder;
  // one that orders data before a rename over a file when asked for.
  void orderRenames(bool ordered) { set(ordered_, ordered); }
  fs::ReplaceFacts volumeOf(const fs::FileReplacement& r) override {
    fs::ReplaceFacts facts = SideFileSteps::volumeOf(r);
    facts.inMemory = false;
    facts.renameOrdersData = get(ordered_);
    return facts;
  }
  bool flush(fs::WritableFile& file) override {
    if (!passFlushGate()) {
      record("flush failed");
      errno = EIO;
      return false;
    }
    record("flush");
    return SideFileSteps::flush(file);
  }
  bool putInPlace(fs::FileReplacement& replacement, bool plainRename) override {
    std::string content(4096, '\0');
    std::optional<size_t> got = replacement.file()->readAt(0, content.data(), content.size());
    content.resize(got.value_or(0));
    record(std::string(plainRename ? "plain rename " : "rename ") +
           fs::lastComponent(replacement.target()) + " = " + content);
    return SideFileSteps::putInPlace(replacement, plainRename);
  }
  bool flushFolder(const std::string& dir) override {
    record("flush folder");
    return SideFileSteps::flushFolder(dir);
  }
  bool append(const std::string& path, std::string_view bytes, bool* created,
              fs::Error* error) override {
    if (get(refuseAppends_)) {
      record("append refused");
      if (created) *created = false;
      if (error) *error = fs::Error(EPERM);
      return false;
    }
    // The append's own flush is held and failed like the others.
    if (!passFlushGate()) {
      record("append failed");
      if (error) *error = fs::Error(EIO);
      return false;
    }
    record("append " + std::string(bytes));
    return SideFileSteps::append(path, bytes, created, error);
  }
  std::optional<std::string> read(const std::string& path) override {
    record("read " + fs::lastComponent(path));
    return SideFileSteps::read(path);
  }

 private:
  void set(bool& flag, bool value) {
    std::lock_guard lock(mutex_);
    flag = value;
  }
  bool get(const bool& flag) const {
    std::lock_guard lock(mutex_);
    return flag;
  }
  void record(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Waits while flushes are held; false when they are to fail.
  bool passFlushGate() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    return !failFlushes_;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  size_t waiting_ = 0;
  bool failFlushes_ = false;
  bool refuseAppends_ = false;
  bool named_ = false;
  bool ordered_ = false;
  std::vector<std::string> steps_;
};

}  // namespace qm::testing

#endif  // QM_TESTING_SIDE_FILE_STEPS_H_
