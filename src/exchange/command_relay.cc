#include "exchange/command_relay.h"
namespace qm {
void pollCommandFile() {}
}  // namespace qm
