// Unicode text services for names that arrive from devices and commands that
// arrive from the plug-in: strict UTF-8 validation, general categories,
// trimming and counting of user-perceived characters, all backed by the
// Unicode data of utf8proc.

#ifndef QM_PLATFORM_TEXT_H_
#define QM_PLATFORM_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool isValidUtf8(std::string_view s);

// Decodes well-formed UTF-8 into code points. Precondition: isValidUtf8(s).
std::vector<char32_t> decode(std::string_view s);

// Encodes code points as UTF-8.
std::string encode(const std::vector<char32_t>& cps);

// Unicode general-category tests.
bool isControlOrFormat(char32_t cp);  // Cc or Cf
bool isSeparator(char32_t cp);        // Z (Zs, Zl, Zp)
bool isSpaceSeparator(char32_t cp);   // Zs

// `cps` without the leading and trailing code points for which `drop` is
// true.
std::vector<char32_t> trim(const std::vector<char32_t>& cps, bool (*drop)(char32_t));

// The key under which a file system that folds names would see `name` as
// the same entry: Unicode NFKC_Casefold (compatibility composition, case
// folding, default-ignorable code points dropped). Two names with equal keys
// may be one file on a case- or normalisation-insensitive volume (exFAT,
// NTFS, APFS, SMB shares); the key folds at least as much as any of them, so
// it is for comparing names only, never for storing or printing one. Text
// that is not well-formed UTF-8 is its own key.
std::string foldedName(std::string_view name);

// The first `maxClusters` extended grapheme clusters of `cps` (all of them
// when there are fewer).
std::vector<char32_t> firstGraphemeClusters(const std::vector<char32_t>& cps,
                                            size_t maxClusters);

// The longest prefix of `cps` made of whole grapheme clusters, at most
// `maxClusters` of them, whose UTF-8 encoding takes at most `maxBytes`
// bytes; encoded. Empty when not even the first cluster fits.
std::string wholeClusterPrefix(const std::vector<char32_t>& cps, size_t maxClusters,
                               size_t maxBytes);

// The largest index at or before `at` (precondition: `at` < s.size()) where
// a UTF-8 character of `s` begins, so that a cut there never splits one.
size_t characterStart(std::string_view s, size_t at);

}  // namespace qm::text

#endif  // QM_PLATFORM_TEXT_H_
