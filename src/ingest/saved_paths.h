// The map from a received file name to the path of its latest stored copy,
// which cull decisions use to point at the stored file. It lives for the
// whole process, so its memory is bounded: when the names and paths it holds
// pass a byte budget, entries are evicted. Each entry is charged to the
// connection that recorded it, and eviction takes the oldest entry of the
// connection charged the most, so a device that floods the map with names
// evicts its own names first and never another device's. A name that was
// evicted is simply unknown again, as if it had never been received.

#ifndef QM_INGEST_SAVED_PATHS_H_
#define QM_INGEST_SAVED_PATHS_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm {

class SavedPaths {
 public:
  // Who recorded an entry: a connection's lifetime-unique id (ConnState::id).
  using Owner = uint64_t;

  // Room for some 100,000 photos of ordinary names and paths.
  static constexpr size_t kDefaultBudget = 16 * 1024 * 1024;

  SavedPaths() : SavedPaths(kDefaultBudget) {}
  explicit SavedPaths(size_t budgetBytes) : budget_(budgetBytes) {}
  // Movable (the index's views stay with the moved nodes), not copyable.
  SavedPaths(SavedPaths&&) = default;
  SavedPaths& operator=(SavedPaths&&) = default;
  SavedPaths(const SavedPaths&) = delete;
  SavedPaths& operator=(const SavedPaths&) = delete;

  // Records `path` as the latest copy of `name`, charged to `owner` (an
  // earlier entry for the name goes, whoever recorded it); then, while the
  // total is over budget, evicts the oldest entry of the owner charged the
  // most (an entry larger than the whole budget is not kept at all).
  void record(Owner owner, const std::string& name, const std::string& path);

  // The path recorded for `name`, or null. Valid until the next record().
  const std::string* find(const std::string& name) const;

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // The bytes charged for the entries held: names, paths and a fixed
  // allowance per entry for the containers themselves.
  size_t bytes() const { return bytes_; }
  // The bytes charged to `owner`.
  size_t bytesOf(Owner owner) const;
  void clear();

 private:
  struct Entry {
    std::string name;
    std::string path;
  };
  using Entries = std::list<Entry>;  // one owner's, oldest first
  struct Charge {
    Entries entries;
    size_t bytes = 0;
  };
  struct Location {
    Owner owner;
    Entries::iterator entry;
  };
  static constexpr size_t kEntryOverhead = 96;

  static size_t cost(const Entry& e) { return e.name.size() + e.path.size() + kEntryOverhead; }
  void erase(Owner owner, Entries::iterator it);

  size_t budget_;
  size_t bytes_ = 0;
  std::unordered_map<Owner, Charge> owners_;
  // (bytes charged, owner) for every owner holding entries: the last is the
  // one charged the most.
  std::set<std::pair<size_t, Owner>> byCharge_;
  // Keys view the names held in the owners' lists, which never move.
  std::unordered_map<std::string_view, Location> index_;
};

}  // namespace qm

#endif  // QM_INGEST_SAVED_PATHS_H_
