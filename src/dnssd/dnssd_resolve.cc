// resolveOnce (see dnssd_browse.h): a private loop over whichever browser
// this build has.

#include <asio.hpp>

#include "dnssd/dnssd_browse.h"

namespace qm::dnssd {

// Blocks the calling thread: the first instance that matches, or any instance when `name` is
// empty, stops the loop, so the wait ends before `timeout`.
std::optional<FoundService> resolveOnce(const std::string& type, const std::string& name,
                                        std::chrono::milliseconds timeout, std::string* error) {
  asio::io_context io;
  std::optional<FoundService> found;
  std::string failure;
  Browser::Handlers h;
  h.resolved = [&](const FoundService& f) {
    if (!found && (name.empty() || f.name == name)) {
      found = f;
      io.stop();
    }
  };
  h.failed = [&](const std::string& e) {
    failure = e;
    io.stop();
  };
  std::unique_ptr<Browser> browser = startBrowser(io, type, std::move(h), &failure);
  if (browser) io.run_for(timeout);
  browser.reset();
  // `failure` holds either the start error or a later browsing error; when it is empty, the time
  // simply ran out.
  if (!found && error) *error = failure.empty() ? "not found within the time allowed" : failure;
  return found;
}

}  // namespace qm::dnssd
