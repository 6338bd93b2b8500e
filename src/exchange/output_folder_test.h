// Test support for the exchange handlers: a fresh output folder per test,
// with the handlers' shared record (ex()) built for it, and small file
// helpers.

#ifndef QM_EXCHANGE_OUTPUT_FOLDER_TEST_H_
#define QM_EXCHANGE_OUTPUT_FOLDER_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qm::testing {

class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { useFolder(folder_.string()); }
  void TearDown() override {
    ex_.reset();  // drops the connection it holds
  }

  // A fresh record for output folder `text` (made absolute), whose stored
  // paths are looked up in saved_.
  void useFolder(const std::string& text) {
    ex_ = std::make_unique<Exchange>(fs::absolutePath(text), [this](const std::string& name) {
      return saved_.find(name);
    });
  }
  Exchange& ex() { return *ex_; }

  std::string folder() const { return folder_.string(); }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  static std::optional<std::string> read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static void write(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Names of the entries directly in the output folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 protected:
  // The stored paths the exchange looks up: the latest recorded per name.
  struct StoredPaths {
    std::map<std::string, std::string> paths;
    void record(const std::string& name, const std::string& path) { paths[name] = path; }
    const std::string* find(const std::string& name) const {
      auto it = paths.find(name);
      return it == paths.end() ? nullptr : &it->second;
    }
  } saved_;

 private:
  TempDir tmp_{"qm-exchange"};
  std::filesystem::path folder_ = tmp_.path();
  std::unique_ptr<Exchange> ex_;
};

}  // namespace qm::testing

#endif  // QM_EXCHANGE_OUTPUT_FOLDER_TEST_H_
