// TCP transport on the main event loop (see transport.h).

#include "receiver/transport.h"

namespace qm {

std::unique_ptr<Listener> Listener::create(asio::io_context&, const TcpOptions&,
                                           std::string* error) {
  *error = "not yet available";
  return nullptr;
}

void raiseOpenFileLimit() {}

}  // namespace qm
