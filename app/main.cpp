// The application library's entry point, called by the host once its window
// and channels exist.
#include <QWidget>

#include "app/app_engine.h"
#include "app/startup/app_entry.h"

extern "C" __attribute__((visibility("default"))) int zelk_app_main(zelk::engine::EngineApi* engine) {
  // An app.so from another build must not run against an engine it does not know.
  if (engine == nullptr || engine->version() != zelk::engine::EngineApi::kVersion) return 2;
  QWidget* window = engine->window();
  if (window == nullptr) return 3;
  zelk::app::setAppEngine(engine);
  // The main window stays hidden until start-up has sized and drawn it.
  window->hide();
  if (!zelk::startApplication(*engine)) return 4;
  return 0;
}
