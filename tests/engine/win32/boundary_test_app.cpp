// A stand-in application library: its first argument says how to start, and
// it counts its shut-downs in the host's context.
#include <cstring>

#include "engine/zelk_app_boundary.h"

namespace {
char boundaryTestView = 0;
}  // namespace

extern "C" __declspec(dllexport) int zelk_app_main(const ZelkHostApi* host, ZelkAppView* view) {
  if (host->version != ZELK_APP_BOUNDARY_VERSION || host->argumentCount < 1) return 2;
  view->app = host->host;
  view->shutDown = [](void* app) { ++*static_cast<int*>(app); };
  if (std::strcmp(host->arguments[0], "fail") == 0) return 1;
  view->viewWindow = std::strcmp(host->arguments[0], "no-view") == 0 ? nullptr : &boundaryTestView;
  return 0;
}
