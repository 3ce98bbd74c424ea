#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"

namespace zelk {

namespace engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace engine

// Asks the host to keep the system awake. Wishes go out one at a time, in
// order; each step sends the latest wish only when it differs from the last one
// the host accepted, so rapid changes collapse and a refused wish is sent again
// with the next one.
class NetworkPowerKeeper {
 public:
  using Apply = std::function<SharedResult<>(bool needed)>;

  explicit NetworkPowerKeeper(Apply apply);

  // `setNeeded` over "zelk/network_power" on the given messenger.
  static Apply hostChannel(engine::BinaryMessenger& messenger);

  SharedResult<> setNeeded(bool needed);
  // Every later wish is false; the host's power request is released.
  SharedResult<> dispose();

  bool desired() const { return m_state->desired; }
  bool applied() const { return m_state->applied; }

 private:
  struct StateData {
    bool desired = false;
    bool applied = false;
    bool disposed = false;
  };
  static QCoro::Task<> step(std::shared_ptr<StateData> state, Apply apply);

  Apply m_apply;
  SerialChain m_chain;
  std::shared_ptr<StateData> m_state = std::make_shared<StateData>();
};

// One input of the power wish: whether it needs the system awake now.
class PowerDemand : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool needsPower() const = 0;
 signals:
  void changed();
};

// A demand read from a function; its owner calls notify() when it may have changed.
class FunctionPowerDemand final : public PowerDemand {
  Q_OBJECT
 public:
  explicit FunctionPowerDemand(std::function<bool()> read = {}, QObject* parent = nullptr)
      : PowerDemand(parent), m_read(std::move(read)) {}
  bool needsPower() const override { return m_read && m_read(); }
  void notify() { emit changed(); }

 private:
  std::function<bool()> m_read;
};

// The application's keeper, fed by the core's state and network sharing: the
// wish is true while the core is in use, else the sharing switch. Failures are
// logged as WARNING "power". Destroying it disposes the keeper.
class NetworkPowerProvider {
 public:
  using LogWarning = std::function<void(const QString& text)>;

  NetworkPowerProvider(std::unique_ptr<NetworkPowerKeeper> keeper, PowerDemand& core, PowerDemand& sharing,
                       LogWarning logWarning = {});
  ~NetworkPowerProvider();

  NetworkPowerKeeper& keeper() { return *m_keeper; }
  // The result of the last update's wish.
  SharedResult<> lastWish() const { return m_last; }

 private:
  void update();
  void watch(SharedResult<> wish);

  std::unique_ptr<NetworkPowerKeeper> m_keeper;
  PowerDemand& m_core;
  PowerDemand& m_sharing;
  LogWarning m_logWarning;
  QMetaObject::Connection m_coreConnection;
  QMetaObject::Connection m_sharingConnection;
  SharedResult<> m_last = SharedResult<>::completed();
};

}  // namespace zelk
