// The rules of the file systems a received file name must fit, as pure
// functions of the name: which names are refused outright (they would reach
// another folder, a stream or a device) and which are stored, but under a
// chosen name because the system cannot keep them as sent. Two sets of
// rules exist: POSIX file systems, where only a slash and a NUL cannot be in
// a file name, and Windows, which also forbids separators, stream and
// wildcard characters and controls, takes some names for devices and drops
// trailing dots and spaces. The build chooses the set (kHostNameRules);
// tests may apply either.

#ifndef QM_INGEST_NAME_RULES_H_
#define QM_INGEST_NAME_RULES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

enum class NameRules { posix, windows };

// The rules of the system this program was built for.
extern const NameRules kHostNameRules;

// True when `name` contains a character that cannot be in one file name:
// a slash or a NUL; under Windows rules also `\`, `:` (a stream), one of
// `* ? " < > |`, or a control character 1-31. Such a name is refused, not
// renamed: no choice of name could keep its meaning.
bool hasForbiddenCharacter(std::string_view name, NameRules rules = kHostNameRules);

// True when a file can be stored under exactly `name` (a name without a
// forbidden character). Never for the empty name, "." and ".." (the folder
// itself or its parent); under Windows rules also never for a device name
// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$, in any case,
// alone or before an extension) or a name ending in a dot or a space, which
// the system would store under another name or not as a file at all.
bool storableAsGiven(std::string_view name, NameRules rules = kHostNameRules);

// The i-th counter name of `name` (i >= 1): base + "-" + i + ("." +
// extension when there is one). The extension is the text after the last "."
// unless that "." is the name's first character; the base is the rest
// without that ".". Under Windows rules the counter names of a name that is
// not storable as given are storable: trailing dots and spaces are dropped
// first, and the counter follows a device name directly ("NUL.tar.gz" gives
// "NUL-1.tar.gz").
std::string counterName(const std::string& name, uint64_t i, NameRules rules = kHostNameRules);

// The form of `name` a volume keeping Windows rules can hold, for a name
// that is valid on POSIX (no slash, no NUL): each character Windows forbids
// in a name (`\ : * ? " < > |` and the controls 1-31) becomes one `-`, as in
// session folder names. Device names and trailing dots or spaces stay: the
// counter names (counterName with NameRules::windows) deal with them.
std::string windowsSafeName(const std::string& name);

}  // namespace qm

#endif  // QM_INGEST_NAME_RULES_H_
