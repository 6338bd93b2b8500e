// Feeds arbitrary valid UTF-8 to the session folder name cleaner (the JSON
// reader only ever hands it valid text).
//
// Checks: the result is valid UTF-8, one path component that is neither
// ".." nor holds a forbidden, control or format character, at most 120
// user-perceived characters, and never starts with white space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/hello.h"
#include "platform/text.h"
#include "sandbox.h"

namespace {

bool forbidden(char32_t cp) {
  return std::u32string_view(U"/\\:*?\"<>|").find(cp) != std::u32string_view::npos ||
         qm::text::isControlOrFormat(cp);
}

bool whiteSpace(char32_t cp) {
  return qm::text::isSeparator(cp) || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!qm::text::isValidUtf8(in)) return 0;
  std::string out = qm::sanitizeFolderName(in);
  if (out.empty()) return 0;
  if (!qm::text::isValidUtf8(out)) qm::fuzz::fail("result is not valid UTF-8");
  if (out == "..") qm::fuzz::fail("result is ..");
  std::vector<char32_t> cps = qm::text::decode(out);
  for (char32_t cp : cps)
    if (forbidden(cp)) qm::fuzz::fail("result holds a forbidden character");
  if (whiteSpace(cps.front())) qm::fuzz::fail("result starts with white space");
  if (qm::text::firstGraphemeClusters(cps, 120).size() != cps.size())
    qm::fuzz::fail("result longer than 120 characters");
  return 0;
}
