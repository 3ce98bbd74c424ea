#pragma once

#include "engine/engine_api.h"

namespace zelk::app {

// The host's engine as the application sees it: arguments, data folder,
// messenger of the host channels and the top-level window. Set once by the
// entry point, before any other application code runs.
engine::EngineApi& appEngine();
void setAppEngine(engine::EngineApi* engine);

}  // namespace zelk::app
