#include "app/app_engine.h"

#include <QtGlobal>

namespace zelk::app {

namespace {
engine::EngineApi* g_engine = nullptr;
}

engine::EngineApi& appEngine() {
  Q_ASSERT(g_engine != nullptr);
  return *g_engine;
}

void setAppEngine(engine::EngineApi* engine) { g_engine = engine; }

}  // namespace zelk::app
