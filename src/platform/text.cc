// Unicode text services over utf8proc's data.

#include "platform/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace qm::text {

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate reports an ill-formed or cut-off sequence as a negative length; stopping at
    // zero as well means the loop can't spin without advancing.
    if (n <= 0 || cp < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the loop never
  // reallocates.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Ill-formed input ends decoding without a signal: the caller gets just the code points before
    // it, hence the precondition.
    if (n <= 0 || cp < 0) break;
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  utf8proc_uint8_t buf[4];
  for (char32_t cp : cps) {
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    // For a value above U+10FFFF the encoder returns 0, so nothing is appended for it.
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

static utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool isControlOrFormat(char32_t cp) {
  auto c = category(cp);
  return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF;
}

bool isSeparator(char32_t cp) {
  auto c = category(cp);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool isSpaceSeparator(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_ZS; }

// Matching code points inside the text stay. When `drop` holds for all of them, the first loop
// brings `begin` up to `end`, the second does not run and the result is empty.
std::vector<char32_t> trim(const std::vector<char32_t>& cps, bool (*drop)(char32_t)) {
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && drop(cps[begin])) ++begin;
  while (end > begin && drop(cps[end - 1])) --end;
  return {cps.begin() + begin, cps.begin() + end};
}

std::string foldedName(std::string_view name) {
  // ASCII text, the usual name and path, folds to its lower case: the same
  // key as the full mapping gives it, without the mapping's cost.
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Returning the bytes unchanged keeps ill-formed names distinct from each other unless they are
  // identical.
  if (!isValidUtf8(name)) return std::string(name);
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
      static_cast<utf8proc_ssize_t>(name.size()), &folded,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                     UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  if (n < 0) return std::string(name);
  std::string out(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc, so it is released with free once copied.
  std::free(folded);
  return out;
}

std::vector<char32_t> firstGraphemeClusters(const std::vector<char32_t>& cps,
                                            size_t maxClusters) {
  if (cps.empty() || maxClusters == 0) return {};
  // Whether a break falls between two code points can depend on earlier ones (flag pairs, joined
  // emoji), so one state runs through all pairs in order.
  utf8proc_int32_t state = 0;
  size_t clusters = 1;
  for (size_t i = 1; i < cps.size(); ++i) {
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cps[i - 1]),
                                         static_cast<utf8proc_int32_t>(cps[i]), &state)) {
      // This break would open one cluster too many, so the cut falls before cps[i]. For e, U+0301,
      // x and a maximum of 1, there is no break at i = 1; the one at i = 2 returns e with its
      // accent.
      if (clusters == maxClusters) return {cps.begin(), cps.begin() + i};
      ++clusters;
    }
  }
  return cps;
}

std::string wholeClusterPrefix(const std::vector<char32_t>& cps, size_t maxClusters,
                               size_t maxBytes) {
  // Each cluster more encodes to more bytes: the first count that does not
  // fit (or adds nothing: all of them taken) ends the search.
  std::string best;
  // With "aéb" and maxBytes 2, n = 1 gives 1 byte and n = 2 gives 3, so "a" is returned. Empty
  // `cps` stops at n = 1.
  for (size_t n = 1; n <= maxClusters; ++n) {
    std::string candidate = encode(firstGraphemeClusters(cps, n));
    if (candidate.size() > maxBytes || candidate.size() == best.size()) break;
    best = std::move(candidate);
  }
  return best;
}

// Continuation bytes have the form 10xxxxxx. In "aé" (61 C3 A9), `at` = 2 is on A9 and steps back
// to C3, giving 1.
size_t characterStart(std::string_view s, size_t at) {
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace qm::text
