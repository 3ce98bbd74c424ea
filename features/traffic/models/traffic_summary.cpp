/*
 * Derives total, peak and average proxied GiB from a timeline's points, adding upload and download
 * for each day.
 */
#include "features/traffic/models/traffic_summary.h"

#include <algorithm>

namespace zelk {

double TrafficTimeline::totalGb() const {
  double total = 0;
  for (const TrafficTimelinePoint& p : points) total += p.proxyUpGb + p.proxyDownGb;
  return total;
}

double TrafficTimeline::peakGb() const {
  double peak = 0;
  for (const TrafficTimelinePoint& p : points) peak = std::max(peak, p.proxyUpGb + p.proxyDownGb);
  return peak;
}

double TrafficTimeline::averageGb() const {
  // Days without usage still lower the average; no points gives 0.
  return points.empty() ? 0 : totalGb() / static_cast<double>(points.size());
}

}  // namespace zelk
