#pragma once

#include <QPointer>

#include "engine/binary_messenger.h"
#include "engine/engine_api.h"
#include "engine/engine_project.h"
#include "engine/plugin_registrar.h"

namespace zelk::engine {

// The host's engine: the project, the two linked messengers, the plug-ins and
// the top-level window, handed to the application through EngineApi.
class Engine final : public EngineApi {
 public:
  explicit Engine(EngineProject project);
  ~Engine();

  int version() const override { return kVersion; }
  const std::vector<std::string>& arguments() const override { return m_project.arguments; }
  QString dataFolder() const override { return m_project.dataFolder; }
  QString assetFolder() const override { return m_project.assetFolder(); }
  BinaryMessenger& messenger() override { return m_appSide; }
  QWidget* window() override { return m_windowGuard.isNull() ? nullptr : m_window; }
  QObject* plugin(std::string_view name) override { return m_plugins.plugin(name); }

  const EngineProject& project() const { return m_project; }
  BinaryMessenger& hostMessenger() { return m_hostSide; }
  PluginRegistrar& plugins() { return m_plugins; }
  // A template so that this Qt Core library needs no widget headers.
  template <typename Window>
  void setWindow(Window* window) {
    m_window = window;
    m_windowGuard = window;
  }

 private:
  EngineProject m_project;
  LinkedMessenger m_hostSide;
  LinkedMessenger m_appSide;
  PluginRegistrar m_plugins;
  QWidget* m_window = nullptr;
  QPointer<QObject> m_windowGuard;
};

}  // namespace zelk::engine
