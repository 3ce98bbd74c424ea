#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace zelk {

// The connection controller runs a subscription (update, test, connect) and
// the nodes page shows it on the subscription's own button, so the progress
// type sits with the subscriptions, below both.
enum class SubscriptionConnectionPhase { idle, waiting, updating, testing, connecting, failed };

// Where a subscription run is; the idle value has no subscription.
struct SubscriptionConnectionProgress {
  std::optional<std::int64_t> subscriptionId;
  SubscriptionConnectionPhase phase = SubscriptionConnectionPhase::idle;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::optional<QString> error;

  static SubscriptionConnectionProgress idle() { return {}; }
  bool operator==(const SubscriptionConnectionProgress&) const = default;
};

}  // namespace zelk
