// A fresh directory under /tmp for one test, removed with everything in it
// when the object goes away.

#ifndef QM_TESTING_TEMP_DIR_H_
#define QM_TESTING_TEMP_DIR_H_

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qm::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qm-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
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
