// Connection lifecycle; see lifecycle.h. Everything here runs on the main
// event loop, so the active connection needs no lock.

#include "receiver/lifecycle.h"

#include <unistd.h>

#include <memory>

#include "protocol/conn_state.h"
#include "receiver/message_reader.h"
#include "platform/log.h"
#include "exchange/status.h"

namespace qm {

void onListenerState(const ProcessState& s, ListenerState listenerState,
                     const std::string& error) {
  switch (listenerState) {
    case ListenerState::ready:
      log("READY " + s.serviceName + " \u2192 " + s.folder);
      return;
    case ListenerState::failed:
      log("FAILED " + error);
      // Straight out: no connection is cancelled and no status is rewritten;
      // nothing is buffered (every line went out in its own write).
      ::_exit(1);
    default:
      return;
  }
}

void onNewConnection(ProcessState& process, const ConnPtr& conn) {
  conn->setStateHandler([&process](const ConnPtr& c, ConnectionState connState,
                                   const std::string& error) {
    onConnectionState(process, c, connState, error);
  });
  conn->start();
  // The record lives exactly as long as the read chain: when it goes, the
  // chain has stopped (end of stream, a bad header, a refused file), nothing
  // more will be read, and the connection may free its read buffer.
  std::weak_ptr<Connection> weak = conn;
  std::shared_ptr<ConnState> record(new ConnState(process.folderPath), [weak](ConnState* r) {
    delete r;
    if (ConnPtr c = weak.lock()) c->stopReading();
  });
  readMessage(process, conn, std::move(record));
}

namespace {

void reportConnectionState(ProcessState& s, const ConnPtr& conn, ConnectionState connState,
                           const std::string& error) {
  switch (connState) {
    case ConnectionState::ready:
      log("CONNECTED " + conn->endpoint());
      s.exchange.activeConn = conn;
      writeStatus(s.exchange, true, "");
      return;
    case ConnectionState::failed:
      log("CONN FAILED " + error);
      conn->cancel();
      return;
    case ConnectionState::cancelled:
      log("CONN CLOSED " + conn->endpoint());
      if (s.exchange.activeConn == conn) {
        s.exchange.activeConn.reset();
        writeStatus(s.exchange, false, "");
      }
      return;
    default:
      return;
  }
}

}  // namespace

void onConnectionState(ProcessState& s, const ConnPtr& conn, ConnectionState connState,
                       const std::string& error) {
  if (connState != ConnectionState::failed && connState != ConnectionState::cancelled) {
    reportConnectionState(s, conn, connState, error);
    return;
  }
  // The connection's end is reported after its photos, each announced or
  // failed, so that its lines keep their order.
  afterPendingPhotos(s.ingest, *conn, [&s, conn, connState, error] {
    reportConnectionState(s, conn, connState, error);
  });
}

}  // namespace qm
