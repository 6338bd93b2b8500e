// The shared payload budget: grants in the order asked while bytes are free,
// waiters served as grants are given back, small payloads never wait.

#include "protocol/payload_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

constexpr size_t kKiB = 1024;

TEST(PayloadBudgetTest, WaitersAreServedInOrderAsGrantsAreGivenBack) {
  PayloadBudget budget(100 * kKiB);
  std::vector<std::string> order;
  std::vector<std::optional<PayloadBudget::Grant>> held(4);
  auto ask = [&](size_t i, size_t bytes) {
    budget.acquire(bytes, [&, i](PayloadBudget::Grant g) {
      order.push_back("#" + std::to_string(i));
      held[i] = std::move(g);
    });
  };
  ask(0, 60 * kKiB);
  ask(1, 60 * kKiB);  // does not fit beside #0: waits
  ask(2, 20 * kKiB);  // would fit, but waits behind #1 so #1 is never starved
  EXPECT_EQ(order, std::vector<std::string>{"#0"});
  EXPECT_EQ(budget.waiting(), 2u);

  bool small = false;
  budget.acquire(PayloadBudget::kUncounted, [&](PayloadBudget::Grant) { small = true; });
  EXPECT_TRUE(small);  // a payload of ordinary size never waits

  held[0].reset();  // #0 done: #1 and #2 now fit together
  EXPECT_EQ(order, (std::vector<std::string>{"#0", "#1", "#2"}));
  EXPECT_EQ(budget.inUse(), 80 * kKiB);
  held[1].reset();
  held[2].reset();
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(PayloadBudgetTest, AGrantGivenBackInsideItsCallbackServesTheNext) {
  PayloadBudget budget(64 * kKiB);
  std::optional<PayloadBudget::Grant> first;
  budget.acquire(64 * kKiB, [&](PayloadBudget::Grant g) { first = std::move(g); });
  int served = 0;
  for (int i = 0; i < 3; ++i)
    budget.acquire(64 * kKiB, [&](PayloadBudget::Grant) { ++served; });  // dropped at once
  EXPECT_EQ(served, 0);
  first.reset();
  EXPECT_EQ(served, 3);
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(PayloadBudgetTest, ARequestLargerThanTheTotalIsCappedNotStuck) {
  PayloadBudget budget(32 * kKiB);
  bool granted = false;
  budget.acquire(1024 * kKiB, [&](PayloadBudget::Grant) { granted = true; });
  EXPECT_TRUE(granted);
}

}  // namespace
}  // namespace qm
