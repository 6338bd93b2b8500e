// The per-connection record: the directory this connection's received files
// go to, and an id no other connection of the process ever has. Held only by
// the connection's read chain, so it lives exactly as long as that chain.

#ifndef QM_PROTOCOL_CONN_STATE_H_
#define QM_PROTOCOL_CONN_STATE_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace qm {

struct ConnState {
  explicit ConnState(std::string d) : dir(std::move(d)), id(nextId()) {}
  std::string dir;  // absolute path of a directory
  // Unique for the process's life (an address may be reused once the
  // connection is gone, an id never is): what the connection leaves behind,
  // such as its entries in the stored-paths map, stays its own.
  const uint64_t id;

 private:
  static uint64_t nextId() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
};

}  // namespace qm

#endif  // QM_PROTOCOL_CONN_STATE_H_
