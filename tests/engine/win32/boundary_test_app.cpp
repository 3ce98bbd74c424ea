// A stand-in application library: its first argument says how to start. It
// counts its shut-downs in the host's context and reports there how often it
// was asked to re-sync its output before it started.
#include <cstring>

#include "engine/zelk_app_boundary.h"

namespace {
char boundaryTestView = 0;
int resyncsBeforeStart = 0;

struct HostCounters {
  int shutDowns;
  int resyncsBeforeStart;
};
}  // namespace

extern "C" __declspec(dllexport) void zelk_app_resync_output() { ++resyncsBeforeStart; }

extern "C" __declspec(dllexport) int zelk_app_main(const ZelkHostApi* host, ZelkAppView* view) {
  if (host->version != ZELK_APP_BOUNDARY_VERSION || host->argumentCount < 1) return 2;
  static_cast<HostCounters*>(host->host)->resyncsBeforeStart = resyncsBeforeStart;
  view->app = host->host;
  view->shutDown = [](void* app) { ++static_cast<HostCounters*>(app)->shutDowns; };
  if (std::strcmp(host->arguments[0], "fail") == 0) return 1;
  view->viewWindow = std::strcmp(host->arguments[0], "no-view") == 0 ? nullptr : &boundaryTestView;
  return 0;
}
