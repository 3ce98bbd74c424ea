// The application library's one export on Windows: the entry point the host
// calls across the C boundary (engine/zelk_app_boundary.h).
#include "app/boundary_entry.h"
#include "app/startup/app_entry.h"

extern "C" __declspec(dllexport) int zelk_app_main(const ZelkHostApi* host, ZelkAppView* view) {
  return zelk::app::enterFromHost(
      host, view,
      [](zelk::engine::EngineApi& engine, zelk::HostWindowFacility& facility, zelk::DisplayList& displays) {
        return zelk::startApplication(engine, facility, displays);
      });
}
