// The map from a received file name to the path of its latest stored copy,
// which cull decisions use to point at the stored file. It lives for the
// whole process, so its memory is bounded: when the names and paths it holds
// pass a byte budget, the entries recorded longest ago go first. A name that
// was evicted is simply unknown again, as if it had never been received.

#ifndef QM_INGEST_SAVED_PATHS_H_
#define QM_INGEST_SAVED_PATHS_H_

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm {

class SavedPaths {
 public:
  // Room for some 100,000 photos of ordinary names and paths.
  static constexpr size_t kDefaultBudget = 16 * 1024 * 1024;

  SavedPaths() : SavedPaths(kDefaultBudget) {}
  explicit SavedPaths(size_t budgetBytes) : budget_(budgetBytes) {}
  // Movable (the index's views stay with the moved nodes), not copyable.
  SavedPaths(SavedPaths&&) = default;
  SavedPaths& operator=(SavedPaths&&) = default;
  SavedPaths(const SavedPaths&) = delete;
  SavedPaths& operator=(const SavedPaths&) = delete;

  // Records `path` as the latest copy of `name` and makes it the newest
  // entry; then evicts the oldest entries while the total is over budget
  // (an entry larger than the whole budget is not kept at all).
  void record(const std::string& name, const std::string& path);

  // The path recorded for `name`, or null. Valid until the next record().
  const std::string* find(const std::string& name) const;

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // The bytes charged for the entries held: names, paths and a fixed
  // allowance per entry for the containers themselves.
  size_t bytes() const { return bytes_; }
  void clear();

 private:
  using Entry = std::pair<std::string, std::string>;  // name, path
  static constexpr size_t kEntryOverhead = 96;

  static size_t cost(const Entry& e) { return e.first.size() + e.second.size() + kEntryOverhead; }
  void erase(std::list<Entry>::iterator it);

  size_t budget_;
  size_t bytes_ = 0;
  std::list<Entry> order_;  // oldest first
  // Keys view the names held in order_, which never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace qm

#endif  // QM_INGEST_SAVED_PATHS_H_
