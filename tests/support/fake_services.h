#pragma once

#include <QStringList>

#include "ui/services/neighbour_services.h"
#include "platform/launch/launch_at_startup.h"
#include "platform/system_proxy.h"

namespace zelk::test {

// The system proxy of a test: records its calls, touches no real settings.
class FakeSystemProxy final : public SystemProxy {
  Q_OBJECT
 public:
  QStringList calls;
  std::function<SharedResult<>()> onDisable;

  SharedResult<> enable(const QString& host, int port) override {
    calls << QStringLiteral("enable %1:%2").arg(host).arg(port);
    return SharedResult<>::completed();
  }
  SharedResult<> disable() override {
    calls << QStringLiteral("disable");
    return onDisable ? onDisable() : SharedResult<>::completed();
  }
  SharedResult<> recoverStaleProxy() override {
    calls << QStringLiteral("recoverStaleProxy");
    return SharedResult<>::completed();
  }
  SharedResult<> verifyApplied(bool) override { return SharedResult<>::completed(); }
};

// A dashboard view model a test sets by hand.
// Remembers how start-up configured the login entry; changes nothing.
class RecordingLaunchAtStartup final : public app::LaunchAtStartup {
 public:
  void setup(const QString& appName, const QString& command) override {
    m_name = appName;
    m_command = command;
  }
  bool enable() override { return false; }
  bool disable() override { return false; }
  bool query() override { return false; }
  app::LaunchAtStartupEntry readEntry() override { return {}; }
  QString name() const { return m_name; }
  QString command() const { return m_command; }

 private:
  QString m_name;
  QString m_command;
};

class FakeStatusCardVm final : public app::StatusCardVmSource {
  Q_OBJECT
 public:
  app::StatusCardVm vm;
  app::StatusCardVm value() const override { return vm; }
  void set(app::StatusCardVm next) {
    vm = std::move(next);
    emit changed();
  }
};

// A list whose loading and entries a test controls.
template <typename Base>
class FakeList final : public Base {
 public:
  bool loadedFlag = true;
  QList<app::OutletEntry> entries;
  bool hasLoaded() const override { return loadedFlag; }
  int count() const override { return int(entries.size()); }
  SharedResult<QList<app::OutletEntry>> loaded() override {
    return SharedResult<QList<app::OutletEntry>>::completed(entries);
  }
  void setEntries(QList<app::OutletEntry> next) {
    entries = std::move(next);
    emit this->changed();
  }
};

// The core supervisor, read by the update services: never connected.
class FakeCoreSupervisor final : public app::CoreSupervisor {
 public:
  MihomoStatus status() const override { return MihomoStatus::disconnected; }
  SharedResult<> stop() override { return SharedResult<>::completed(); }
};

}  // namespace zelk::test
