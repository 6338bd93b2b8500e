// The hello a device greets with: picks the connection's session folder,
// makes it the active connection, names its camera in the status file and
// asks the device for its state.

#ifndef QM_EXCHANGE_HELLO_H_
#define QM_EXCHANGE_HELLO_H_

#include <memory>
#include <string>
#include <string_view>

#include "protocol/conn_state.h"
#include "receiver/connection.h"

namespace qm {

void handleHello(const ConnPtr& conn, const std::shared_ptr<ConnState>& state,
                 const Bytes& payload);

// A single safe folder name made from a session name, or "".
std::string sanitizeFolderName(std::string_view name);

}  // namespace qm

#endif  // QM_EXCHANGE_HELLO_H_
