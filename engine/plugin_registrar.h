#pragma once

#include <map>
#include <string>
#include <string_view>

#include <QObject>
#include <QPointer>

namespace zelk::engine {

// Native services the host offers the application by name (the window
// facility, the tray and so on). The host fills it before the application runs.
class PluginRegistrar {
 public:
  void registerPlugin(const std::string& name, QObject* plugin) { m_plugins[name] = plugin; }
  QObject* plugin(std::string_view name) const {
    const auto it = m_plugins.find(name);
    return it == m_plugins.end() ? nullptr : it->second.data();
  }

 private:
  std::map<std::string, QPointer<QObject>, std::less<>> m_plugins;
};

}  // namespace zelk::engine
