#include "exchange/hello.h"
namespace qm {
void handleHello(const ConnPtr&, const std::shared_ptr<ConnState>&, const Bytes&) {}
std::string sanitizeFolderName(std::string_view) { return ""; }
}  // namespace qm
