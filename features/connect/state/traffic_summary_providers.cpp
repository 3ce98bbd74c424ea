#include "features/connect/state/traffic_summary_providers.h"

namespace zelk {

TrafficSummaryProvider::TrafficSummaryProvider(TrafficUsageQueries& store)
    : State<TrafficSummary>(store.summary()) {
  QObject::connect(&store, &TrafficUsageQueries::revisionChanged, this,
                   [this, source = QPointer<TrafficUsageQueries>(&store)] {
                     if (source) set(source->summary());
                   });
}

TrafficTimelineProvider::TrafficTimelineProvider(TrafficUsageQueries& store)
    : State<TrafficTimeline>(store.timeline()) {
  QObject::connect(&store, &TrafficUsageQueries::revisionChanged, this,
                   [this, source = QPointer<TrafficUsageQueries>(&store)] {
                     if (source) set(source->timeline());
                   });
}

}  // namespace zelk
