// Paths on Windows: UTF-8 inside the program, UTF-16 at the system. The file
// layer hands every path to the system in its extended-length form
// (\\?\C:\..., \\?\UNC\server\share\...), made absolute and lexically normal
// here rather than by the system, so that deep folders holding 255-character
// names work and the system rewrites no component (it would otherwise drop
// trailing dots and spaces and take names such as NUL for devices).

#ifndef QM_PLATFORM_PATH_WIN_H_
#define QM_PLATFORM_PATH_WIN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::winpath {

// UTF-16 of well-formed UTF-8 `s`; nothing when `s` is not well-formed.
std::optional<std::wstring> toUtf16(std::string_view s);

// UTF-8 of `s` (an unpaired surrogate becomes U+FFFD).
std::string toUtf8(std::wstring_view s);

// An absolute path taken apart: the root in its everyday form ("C:" or
// "\\server\share") and the components below it.
struct AbsolutePath {
  std::wstring root;
  bool unc = false;
  std::vector<std::wstring> components;
};

// `path` (either separator; drive-absolute, rooted, UNC, extended-length or
// relative to the current directory) made absolute, with "." and ".."
// resolved lexically and never above the root, as the system itself would.
// Nothing when `path` is empty or has no absolute form.
std::optional<AbsolutePath> resolve(std::wstring_view path);

// "C:\a\b" (extended: "\\?\C:\a\b"); a bare root ends in a separator.
std::wstring render(const AbsolutePath& path, bool extended);

// The extended-length UTF-16 form of UTF-8 `path`, for the system calls.
std::optional<std::wstring> systemPath(std::string_view path);

}  // namespace qm::winpath

#endif  // QM_PLATFORM_PATH_WIN_H_
