// The listener's two handlers and each connection's state handler: they
// report the listener's readiness or failure, start a read chain on every
// accepted connection, log each connection's life, and keep the active
// connection and the status file in step with the connections.

#ifndef QM_RECEIVER_LIFECYCLE_H_
#define QM_RECEIVER_LIFECYCLE_H_

#include <string>

#include "protocol/connection.h"
#include "receiver/state.h"
#include "receiver/transport.h"

namespace qm {

// Ready: logs "READY <serviceName> → <folder>". Failed: logs "FAILED <error>"
// and ends the process with status 1. Other states: nothing.
void onListenerState(const ProcessState& process, ListenerState listenerState,
                     const std::string& error);

// Installs onConnectionState, starts the connection and its read chain with
// a fresh ConnState whose dir is the output folder. `process` outlives every
// connection.
void onNewConnection(ProcessState& process, const ConnPtr& conn);

// Ready: "CONNECTED <endpoint>", becomes the active connection, status
// connected. Failed: "CONN FAILED <error>", then cancels the connection.
// Cancelled: "CONN CLOSED <endpoint>"; the active connection, if this very
// one, is cleared and the status says not connected.
// Failed and cancelled are handled once the connection's photos in flight
// are announced or have failed.
void onConnectionState(ProcessState& process, const ConnPtr& conn,
                       ConnectionState connState, const std::string& error);

}  // namespace qm

#endif  // QM_RECEIVER_LIFECYCLE_H_
