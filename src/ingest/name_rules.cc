// File-name rules of POSIX and Windows file systems; see name_rules.h.

#include "ingest/name_rules.h"

#include <array>

namespace qm {

// QM_WINDOWS_NAMES is set by the build (src/ingest/CMakeLists.txt).
const NameRules kHostNameRules = QM_WINDOWS_NAMES ? NameRules::windows : NameRules::posix;

namespace {

// Bytes outside a-z pass through unchanged, so UTF-8 sequences survive and the result does not
// depend on the locale.
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}

// A name Windows takes for a device: the part before the first dot, without
// the spaces the system drops at its end, is one of the reserved names (the
// digits may also be the superscripts 1-3, which Windows counts too).
bool isDeviceName(std::string_view name) {
  // With no dot, this is the whole name. For "NUL .jpg" it is "NUL " here and "NUL" after the loop
  // below.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view reserved : kPlain)
    if (equalsIgnoringAsciiCase(stem, reserved)) return true;
  if (stem.size() < 4) return false;
  std::string_view port = stem.substr(0, 3);
  if (!equalsIgnoringAsciiCase(port, "COM") && !equalsIgnoringAsciiCase(port, "LPT")) return false;
  std::string_view digit = stem.substr(3);
  // The whole rest must match: "COM10" leaves "10" and is no device. A superscript is two UTF-8
  // bytes, so it is compared as a string.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool endsInDotOrSpace(std::string_view name) {
  return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

// Puts the counter before the last dot: "archive.tar.gz" with 1 gives "archive.tar-1.gz". An empty
// extension loses its dot, so "photo." gives "photo-1".
std::string plainCounterName(const std::string& name, uint64_t i) {
  std::string base = name;
  std::string extension;
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  std::string out = base + "-" + std::to_string(i);
  if (!extension.empty()) out += "." + extension;
  return out;
}

}  // namespace

bool hasForbiddenCharacter(std::string_view name, NameRules rules) {
  // The explicit length keeps the NUL in the search set; without it the view would end after the
  // slash.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return true;
  if (rules != NameRules::windows) return false;
  if (name.find_first_of("\\:*?\"<>|") != std::string_view::npos) return true;
  // Where char is signed, UTF-8 bytes are negative and would count as controls without the cast.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32) return true;
  return false;
}

bool storableAsGiven(std::string_view name, NameRules rules) {
  if (name.empty() || name == "." || name == ".." || hasForbiddenCharacter(name, rules))
    return false;
  if (rules != NameRules::windows) return true;
  return !endsInDotOrSpace(name) && !isDeviceName(name);
}

std::string counterName(const std::string& name, uint64_t i, NameRules rules) {
  // "." and ".." must skip the stripping below, which would leave them empty; the plain split
  // gives ".-1" for both.
  if (rules != NameRules::windows || storableAsGiven(name, rules) || name == "." || name == "..")
    return plainCounterName(name, i);
  std::string stem = name;
  while (endsInDotOrSpace(stem)) stem.pop_back();
  // A plain split would turn "NUL.tar.gz" into "NUL.tar-1.gz", still a device name, so the counter
  // goes before the first dot.
  if (isDeviceName(stem)) {
    size_t dot = stem.find('.');
    size_t end = dot == std::string::npos ? stem.size() : dot;
    while (end > 0 && stem[end - 1] == ' ') --end;
    return stem.substr(0, end) + "-" + std::to_string(i) + stem.substr(end);
  }
  return plainCounterName(stem, i);
}

std::string windowsSafeName(const std::string& name) {
  std::string out = name;
  static constexpr std::string_view kForbidden = "\\:*?\"<>|";
  // Replaces byte for byte, so the length stays the same, and different names can meet: "a:b" and
  // "a-b" both give "a-b".
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || kForbidden.find(c) != std::string_view::npos) c = '-';
  return out;
}

}  // namespace qm
