#pragma once

#include <optional>

#include <QLibrary>
#include <QString>

#include "engine/engine_api.h"

namespace zelk::engine {

// Loads the application library and runs its entry point. The library stays
// loaded for the rest of the process: the application's code runs on the
// host's event loop long after the entry point returned.
class AppLoader {
 public:
  // Loads `path` and finds its entry point; on failure returns false and
  // errorString() says why.
  bool load(const QString& path);
  // Runs the entry point; its return value (0 when the application is up).
  int run(EngineApi& engine);
  QString errorString() const { return m_error; }

 private:
  QLibrary m_library;
  ZelkAppMain m_main = nullptr;
  QString m_error;
};

}  // namespace zelk::engine
