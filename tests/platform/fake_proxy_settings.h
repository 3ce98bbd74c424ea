#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <QStringList>

#include "core/base/shared_result.h"
#include "platform/proxy_settings_backend.h"

namespace zelk::test {

// In-memory proxy values with a log of writes, writes that fail once on demand
// and values that silently refuse to change (a policy that keeps resetting them).
class FakeProxySettings final : public ProxySettingsBackend {
 public:
  std::map<QString, ProxySettingValue> values;
  std::set<QString> failingWrites;  // the next write of one of these throws
  std::set<QString> frozen;         // writing one of these is ignored
  bool failNotify = false;          // the next notification throws
  QStringList writeLog;
  int notifications = 0;
  // Writes wait for this before they land (a slow desktop store).
  SharedResult<> writesLand = SharedResult<>::completed();

  QCoro::Task<ProxySettingValue> read(QString name) override { co_return value(name); }

  QCoro::Task<> write(QString name, ProxySettingValue v) override {
    const SharedResult<> landing = writesLand;
    co_await landing;
    if (failingWrites.erase(name)) throw std::runtime_error("write refused: " + name.toStdString());
    writeLog << name;
    if (frozen.count(name)) co_return;
    if (isAbsent(v)) {
      values.erase(name);
    } else {
      values[name] = v;
    }
  }

  QCoro::Task<> notify() override {
    if (std::exchange(failNotify, false)) throw std::runtime_error("notify refused");
    ++notifications;
    co_return;
  }

  ProxySettingValue value(const QString& name) const {
    const auto it = values.find(name);
    return it == values.end() ? ProxySettingValue{} : it->second;
  }
  bool has(const QString& name) const { return values.count(name) != 0; }
};

}  // namespace zelk::test
