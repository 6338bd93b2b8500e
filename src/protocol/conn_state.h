// The per-connection record: the directory this connection's received files
// go to, and whether the device asked for a receipt per photo. Held only by
// the connection's read chain, so it lives exactly as long as that chain.
// The hello sets both; the file transfer reads them when a photo begins.

#ifndef QM_PROTOCOL_CONN_STATE_H_
#define QM_PROTOCOL_CONN_STATE_H_

#include <string>

namespace qm {

struct ConnState {
  explicit ConnState(std::string d) : dir(std::move(d)) {}
  std::string dir;  // absolute path of a directory
  bool receipts = false;  // send a receipt frame after each photo's outcome
};

}  // namespace qm

#endif  // QM_PROTOCOL_CONN_STATE_H_
