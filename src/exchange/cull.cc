#include "exchange/cull.h"
namespace qm {
void handleCull(const Bytes&) {}
}  // namespace qm
