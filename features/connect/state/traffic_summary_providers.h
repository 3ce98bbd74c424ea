#pragma once

#include <QPointer>

#include "core/base/state.h"
#include "features/traffic/models/traffic_summary.h"

namespace zelk {

// The usage store's summary, derived again whenever the recorder moves the revision.
class TrafficSummaryProvider final : public State<TrafficSummary> {
 public:
  explicit TrafficSummaryProvider(TrafficUsageQueries& store);
};

// The last seven days of proxied usage, derived again on every revision.
class TrafficTimelineProvider final : public State<TrafficTimeline> {
 public:
  explicit TrafficTimelineProvider(TrafficUsageQueries& store);
};

}  // namespace zelk
