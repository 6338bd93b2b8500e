// Pieces shared by every DNS-SD backend: diagnostics on standard error and
// instance-name normalisation.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/text.h"
#include "dnssd/dnssd_publisher.h"

namespace qm::dnssd {

void note(const std::string& line) {
  const std::string text = "dnssd: " + line + "\n";
  // One write, so the line never interleaves with another writer's.
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

namespace {

// Well-formed UTF-8: each ill-formed byte becomes U+FFFD.
std::string repairUtf8(const std::string& s) {
  if (text::isValidUtf8(s)) return s;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0xf0) len = 4;
    else if (b >= 0xe0) len = 3;
    else if (b >= 0xc0) len = 2;
    if (i + len <= s.size() && text::isValidUtf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// Control characters (C0, DEL and C1) are not allowed in an instance name,
// and a browser that meets one may stop listing services: each becomes a
// space, so the words the user typed stay apart.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

std::string withoutControls(const std::string& s) {
  std::vector<char32_t> cps = text::decode(s);
  bool changed = false;
  for (char32_t& cp : cps) {
    if (isControl(cp)) {
      cp = U' ';
      changed = true;
    }
  }
  return changed ? text::encode(cps) : s;
}

// `s` (well-formed UTF-8) with its control characters written as escapes
// (\t, \n, \r, \u0085), so that a note about it stays one readable line.
std::string shown(const std::string& s) {
  std::string out;
  for (char32_t cp : text::decode(s)) {
    if (!isControl(cp)) {
      out += text::encode({cp});
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(cp));
      out += escape;
    }
  }
  return out;
}

}  // namespace

std::string normaliseServiceName(const std::string& name, const std::string& fallback) {
  constexpr size_t kLabelMax = 63;  // bytes in one DNS label
  std::string s = withoutControls(repairUtf8(name.empty() ? fallback : name));
  if (s.empty()) s = "quillmarsh";
  if (s.size() <= kLabelMax) return s;
  // Keep as many whole user-perceived characters as fit.
  std::string best = text::wholeClusterPrefix(text::decode(s), SIZE_MAX, kLabelMax);
  if (best.empty()) {
    // One cluster longer than a label: cut at a code point boundary.
    best = s.substr(0, text::characterStart(s, kLabelMax));
  }
  return best;
}

std::string chooseServiceName(const std::string& name, const std::string& host) {
  const std::string normal = normaliseServiceName(name, host);
  if (name.empty())
    note("no instance name given; using the host name \"" + normal + "\"");
  else if (normal != name)
    note("instance name \"" + shown(repairUtf8(name)) + "\" cannot be carried; using \"" + normal +
         "\"");
  return normal;
}

}  // namespace qm::dnssd
