// A fresh directory in the system's temporary folder for one test, removed
// with everything in it when the object goes away. Its path is absolute and
// in the platform's own form (backslashes on Windows), so tests build the
// paths below it with fs::join.

#ifndef QM_TESTING_TEMP_DIR_H_
#define QM_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm::testing {

class TempDir {
 public:
  // In `inFolder` when given, else in the system's temporary folder.
  explicit TempDir(const std::string& prefix = "qm-test", const std::string& inFolder = "") {
    const std::filesystem::path base =
        inFolder.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(inFolder);
    std::random_device random;
    // create_directory reports whether it made the directory, so a name that
    // another test or process holds already is never shared.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = base / (prefix + "-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate.string();
        return;
      }
      if (ec) throw std::runtime_error("cannot create " + candidate.string() + ": " + ec.message());
    }
    throw std::runtime_error("no free temporary folder name for " + prefix);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qm::testing

#endif  // QM_TESTING_TEMP_DIR_H_
