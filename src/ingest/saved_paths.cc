// The bounded name-to-path map; see saved_paths.h.

#include "ingest/saved_paths.h"

namespace qm {

// Stores each entry's strings in its owner's list, finds them through index_ and ranks owners by
// bytes in byCharge_. record() adds first and evicts afterwards, so an oversized entry ends up
// evicting itself. erase() removes single entries and keeps all three in step.
void SavedPaths::record(Owner owner, const std::string& name, const std::string& path) {
  if (auto it = index_.find(name); it != index_.end()) erase(it->second.owner, it->second.entry);
  // Looked up only after the erase above, which may have deleted this owner's Charge.
  Charge& charge = owners_[owner];
  if (charge.bytes > 0) byCharge_.erase({charge.bytes, owner});
  charge.entries.push_back(Entry{name, path});
  auto newest = std::prev(charge.entries.end());
  index_.emplace(std::string_view(newest->name), Location{owner, newest});
  charge.bytes += cost(*newest);
  bytes_ += cost(*newest);
  byCharge_.insert({charge.bytes, owner});
  while (bytes_ > budget_ && !byCharge_.empty()) {
    Owner most = byCharge_.rbegin()->second;
    erase(most, owners_[most].entries.begin());
  }
}

const std::string* SavedPaths::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &it->second.entry->path;
}

size_t SavedPaths::bytesOf(Owner owner) const {
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.bytes;
}

void SavedPaths::clear() {
  index_.clear();
  byCharge_.clear();
  owners_.clear();
  bytes_ = 0;
}

void SavedPaths::erase(Owner owner, Entries::iterator it) {
  auto charged = owners_.find(owner);
  Charge& charge = charged->second;
  size_t c = cost(*it);
  // The set is keyed by the byte count, so the old pair must go before charge.bytes changes.
  byCharge_.erase({charge.bytes, owner});
  charge.bytes -= c;
  bytes_ -= c;
  // Must precede the list erase, because the index key views the name inside that node.
  index_.erase(std::string_view(it->name));
  charge.entries.erase(it);
  if (charge.entries.empty()) {
    owners_.erase(charged);  // an owner holding nothing costs nothing
  } else {
    byCharge_.insert({charge.bytes, owner});
  }
}

}  // namespace qm
