#pragma once

#include <functional>

#include "engine/engine_api.h"
#include "engine/zelk_app_boundary.h"
#include "ui/window/host_window_facility.h"

namespace zelk::app {

// What the entry runs once the toolkit, the view and the host's window
// facility exist: the application itself (startApplication). False fails the
// start.
using ApplicationStart = std::function<bool(engine::EngineApi&, HostWindowFacility&, DisplayList&)>;

// The body of the host's entry point (zelk_app_main, engine/zelk_app_boundary.h)
// with the application it starts: 0 with *view filled in; 2 for a host of
// another version, 3 without a top-level window or while one runs already, 4
// when `start` fails, after everything made so far is released again.
int enterFromHost(const ZelkHostApi* host, ZelkAppView* view, const ApplicationStart& start);

}  // namespace zelk::app
