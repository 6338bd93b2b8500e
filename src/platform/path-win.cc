// UTF-16 and extended-length paths for the Windows system calls.

#include "platform/path-win.h"

#include <windows.h>

#include <algorithm>

namespace qm::winpath {
namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The sizing call returns a count that includes the terminating null, the second the length
// without it, so the resize trims that null. An empty result means failure.
std::wstring currentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring out(n, L'\0');
  n = GetCurrentDirectoryW(n, out.data());
  out.resize(n);
  return out;
}

// Splits `rest` at separators and folds each part into `out`, so ".." can also remove a component
// that was there before the call. Empty parts from doubled, leading or trailing separators vanish:
// "x/./y\\..\z" adds x, then y, drops y and adds z.
void appendComponents(std::wstring_view rest, std::vector<std::wstring>& out) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) ++j;
    std::wstring_view part = rest.substr(i, j - i);
    if (part == L"..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != L".") {
      out.emplace_back(part);
    }
    i = j + 1;
  }
}

// Parses the two absolute forms, UNC and drive-absolute, directly; other forms are first made
// absolute with the system's help and passed in again. `depth` bounds that recursion should the
// system's answer still not parse as absolute.
std::optional<AbsolutePath> resolveFrom(std::wstring p, int depth) {
  if (depth > 2) return std::nullopt;
  AbsolutePath out;
  // Already extended-length: \\?\C:\... or \\?\UNC\server\share\...
  if (p.size() >= 4 && p.compare(0, 4, L"\\\\?\\") == 0) {
    // The prefix has to go before the UNC test below, which would otherwise take "?" for a server
    // name.
    std::wstring rest = p.substr(4);
    if (rest.size() >= 4 && _wcsnicmp(rest.c_str(), L"UNC\\", 4) == 0) {
      p = L"\\\\" + rest.substr(4);
    } else {
      p = rest;
    }
  }
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    // \\server\share\rest
    size_t server = 2;
    size_t serverEnd = server;
    while (serverEnd < p.size() && !isSeparator(p[serverEnd])) ++serverEnd;
    size_t shareEnd = serverEnd + 1;
    while (shareEnd < p.size() && !isSeparator(p[shareEnd])) ++shareEnd;
    // Both names must be present: "\\srv" and "\\srv\" are refused.
    if (serverEnd == server || serverEnd >= p.size() || shareEnd == serverEnd + 1)
      return std::nullopt;
    out.unc = true;
    out.root = L"\\\\" + p.substr(server, serverEnd - server) + L"\\" +
               p.substr(serverEnd + 1, shareEnd - serverEnd - 1);
    // For "\\srv\share" `shareEnd` equals the size, and `substr` throws when started beyond the
    // end, hence the `min`.
    appendComponents(std::wstring_view(p).substr(std::min(shareEnd + 1, p.size())), out.components);
    return out;
  }
  if (p.size() >= 2 && p[1] == L':') {
    if (p.size() == 2 || !isSeparator(p[2])) {
      // Relative to that drive's own current folder: the system knows it.
      DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
      if (n == 0) return std::nullopt;
      std::wstring full(n, L'\0');
      n = GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
      full.resize(n);
      return resolveFrom(full, depth + 1);
    }
    out.root = p.substr(0, 2);
    appendComponents(std::wstring_view(p).substr(3), out.components);
    return out;
  }
  std::wstring cwd = currentDirectory();
  if (cwd.empty()) return std::nullopt;
  if (!p.empty() && isSeparator(p[0])) {
    // Rooted on the current drive.
    std::optional<AbsolutePath> base = resolveFrom(cwd, depth + 1);
    if (!base) return std::nullopt;
    // Only the root of the current folder is kept, so "\x" under "C:\a\b" becomes "C:\x", and
    // under a UNC folder it stays on that share.
    base->components.clear();
    appendComponents(p, base->components);
    return base;
  }
  return resolveFrom(cwd + L"\\" + p, depth + 1);
}

}  // namespace

std::optional<std::wstring> toUtf16(std::string_view s) {
  // The system call reports a zero length as an error, so empty input is answered here and stays
  // distinct from malformed input.
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::optional<AbsolutePath> resolve(std::wstring_view path) {
  if (path.empty()) return std::nullopt;
  return resolveFrom(std::wstring(path), 0);
}

// A UNC root loses its two leading backslashes in the extended form: "\\srv\share" becomes
// "\\?\UNC\srv\share".
std::wstring render(const AbsolutePath& a, bool extended) {
  std::wstring out;
  if (extended)
    out = a.unc ? L"\\\\?\\UNC\\" + a.root.substr(2) : L"\\\\?\\" + a.root;
  else
    out = a.root;
  // Without the separator, "C:" would mean the drive's current folder instead of its root.
  if (a.components.empty()) return out + L"\\";
  for (const std::wstring& c : a.components) {
    out.push_back(L'\\');
    out.append(c);
  }
  return out;
}

// Gives nothing for malformed UTF-8 and also for an empty path, which converts but is then refused
// by `resolve`.
std::optional<std::wstring> systemPath(std::string_view path) {
  std::optional<std::wstring> wide = toUtf16(path);
  std::optional<AbsolutePath> abs = wide ? resolve(*wide) : std::nullopt;
  if (!abs) return std::nullopt;
  return render(*abs, true);
}

}  // namespace qm::winpath
