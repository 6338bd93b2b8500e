// Culling decisions: each one appended as a line of the cull file.

#ifndef QM_EXCHANGE_CULL_H_
#define QM_EXCHANGE_CULL_H_

#include "receiver/connection.h"

namespace qm {

void handleCull(const Bytes& payload);

}  // namespace qm

#endif  // QM_EXCHANGE_CULL_H_
