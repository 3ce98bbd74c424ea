#include "app/shell/page_transition.h"

#include <algorithm>

namespace zelk {

namespace {

double interval(double t, double begin, double end) {
  return std::clamp((t - begin) / (end - begin), 0.0, 1.0);
}
double easeOutCubic(double t) {
  const double u = 1.0 - t;
  return 1.0 - u * u * u;
}
double easeInCubic(double t) { return t * t * t; }

}  // namespace

double desktopSequentialPageTransition(double pageAnimation, double coveringAnimation) {
  const double incoming = easeOutCubic(interval(pageAnimation, 0.5, 1.0));
  const double outgoing = 1.0 - easeInCubic(interval(coveringAnimation, 0.0, 0.5));
  return incoming * outgoing;
}

}  // namespace zelk
