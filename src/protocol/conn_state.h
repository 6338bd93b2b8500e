// The per-connection record: the directory this connection's received files
// go to. Held only by the connection's read chain, so it lives exactly as
// long as that chain.

#ifndef QM_PROTOCOL_CONN_STATE_H_
#define QM_PROTOCOL_CONN_STATE_H_

#include <string>

namespace qm {

struct ConnState {
  explicit ConnState(std::string d) : dir(std::move(d)) {}
  std::string dir;  // absolute path of a directory
};

}  // namespace qm

#endif  // QM_PROTOCOL_CONN_STATE_H_
