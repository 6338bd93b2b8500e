// The bounded name-to-path map; see saved_paths.h.

#include "ingest/saved_paths.h"

namespace qm {

void SavedPaths::record(const std::string& name, const std::string& path) {
  if (auto it = index_.find(name); it != index_.end()) erase(it->second);
  order_.emplace_back(name, path);
  auto newest = std::prev(order_.end());
  index_.emplace(std::string_view(newest->first), newest);
  bytes_ += cost(*newest);
  while (bytes_ > budget_ && !order_.empty()) erase(order_.begin());
}

const std::string* SavedPaths::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &it->second->second;
}

void SavedPaths::clear() {
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

void SavedPaths::erase(std::list<Entry>::iterator it) {
  bytes_ -= cost(*it);
  index_.erase(std::string_view(it->first));
  order_.erase(it);
}

}  // namespace qm
