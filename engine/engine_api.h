#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QString>

class QObject;
class QWidget;

namespace zelk::engine {

class BinaryMessenger;

// Everything the application library may use of the host, and nothing else:
// the host and the application share no other code paths. Only virtual calls
// cross the library boundary, so each side runs its own copy of the rest of
// the engine layer on plain bytes.
class EngineApi {
 public:
  // Raised whenever this interface changes in a way an older app.so cannot use.
  static constexpr int kVersion = 1;

  virtual int version() const = 0;
  virtual const std::vector<std::string>& arguments() const = 0;
  virtual QString dataFolder() const = 0;
  virtual QString assetFolder() const = 0;
  // The application's side of the host's method channels.
  virtual BinaryMessenger& messenger() = 0;
  // The host's top-level window, created hidden; the application fills it and
  // decides when to show it. Destroying it ends the program.
  virtual QWidget* window() = 0;
  virtual QObject* plugin(std::string_view name) = 0;

 protected:
  ~EngineApi() = default;
};

}  // namespace zelk::engine

// The application library's entry point: returns 0 when the application is up
// (its event-driven work then runs on the host's event loop), else non-zero.
extern "C" {
using ZelkAppMain = int (*)(zelk::engine::EngineApi* engine);
}
inline constexpr const char* kZelkAppMainSymbol = "zelk_app_main";
