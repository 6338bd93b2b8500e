// Placeholder advertiser that publishes nothing.
#include "receiver/advertiser.h"

namespace qm {
namespace {
// Keeps the last name given to publish so that publishedName can return it, even after withdraw;
// the port, failure handler and io_context go unused.
class NullAdvertiser : public Advertiser {
 public:
  void publish(const std::string& name, const std::string&, uint16_t,
               FailureHandler) override { name_ = name; }
  void withdraw() override {}
  std::string publishedName() const override { return name_; }
 private:
  std::string name_;
};
}  // namespace
std::unique_ptr<Advertiser> makeAdvertiser(asio::io_context&) {
  return std::make_unique<NullAdvertiser>();
}
}  // namespace qm
