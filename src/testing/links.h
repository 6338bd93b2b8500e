// Symbolic links planted by tests. POSIX always makes them; Windows makes
// them only for a privileged or developer-mode user, and Wine not at all, so
// a test that needs one is skipped there (with the reason) when none is made.

#ifndef QM_TESTING_LINKS_H_
#define QM_TESTING_LINKS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qm::testing {

// Why a test that needs a symbolic link was skipped.
inline constexpr const char* kNoSymbolicLinks = "this system makes no symbolic links for this user";

// Plants a symbolic link at `link` that points to `target` (which need not
// exist). True when it was made; on POSIX a failure is also a test failure.
inline bool plantSymbolicLink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
#ifndef _WIN32
  if (ec) ADD_FAILURE() << "cannot plant a link at " << link << ": " << ec.message();
#endif
  return !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec));
}

}  // namespace qm::testing

#endif  // QM_TESTING_LINKS_H_
