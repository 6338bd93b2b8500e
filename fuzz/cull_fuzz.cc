// Feeds arbitrary cull payloads to the cull handler, with a few received
// names on record.
//
// Checks: the cull file only ever grows at its end, by nothing or by exactly
// one line of four tab-separated fields; nothing is created outside the
// output folder.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "exchange/cull.h"
#include "platform/fs.h"
#include "receiver/state.h"
#include "sandbox.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::fuzz::resetSandbox();
  qm::ProcessState& s = qm::fuzz::process();
  s.ingest.lastSavedByName.record(1, "IMG_0001.JPG", s.folderPath + "/IMG_0001-1.JPG");
  s.ingest.lastSavedByName.record(1, "", s.folderPath + "/-1");
  const std::string before = "3\t1\tred\tearlier\n";
  if (size % 2 == 0) qm::fs::atomicReplace(s.exchange.cullFile, before);
  const std::string old = size % 2 == 0 ? before : "";

  qm::handleCull(s.exchange, qm::Bytes(data, data + size));

  const std::string now = slurp(s.exchange.cullFile);
  if (now.compare(0, old.size(), old) != 0 || now.size() < old.size())
    qm::fuzz::fail("the cull file changed before its end");
  const std::string added = now.substr(old.size());
  if (!added.empty()) {
    size_t lf = 0, tab = 0;
    for (char ch : added) {
      lf += ch == '\n';
      tab += ch == '\t';
    }
    if (added.back() != '\n' || lf != 1 || tab != 3)
      qm::fuzz::fail("the appended text is not one line of four fields");
  }
  qm::fuzz::checkContained();
  return 0;
}
