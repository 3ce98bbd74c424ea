#include "platform/power/network_power_keeper.h"

#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"

namespace zelk {

namespace {

QCoro::Task<> sendWish(std::shared_ptr<engine::MethodChannel> channel, bool needed) {
  SharedResult<engine::ChannelValue> call = channel->invokeMethod("setNeeded", engine::ChannelValue(needed));
  co_await call;
}

}  // namespace

NetworkPowerKeeper::NetworkPowerKeeper(Apply apply) : m_apply(std::move(apply)) {}

NetworkPowerKeeper::Apply NetworkPowerKeeper::hostChannel(engine::BinaryMessenger& messenger) {
  auto channel =
      std::make_shared<engine::MethodChannel>(messenger, std::string(engine::kNetworkPowerChannel));
  return [channel](bool needed) { return SharedResult<>::run(sendWish(channel, needed)); };
}

SharedResult<> NetworkPowerKeeper::setNeeded(bool needed) {
  if (m_state->disposed) needed = false;
  m_state->desired = needed;
  auto state = m_state;
  Apply apply = m_apply;
  return m_chain.run([state, apply] { return step(state, apply); });
}

SharedResult<> NetworkPowerKeeper::dispose() {
  m_state->disposed = true;
  return setNeeded(false);
}

QCoro::Task<> NetworkPowerKeeper::step(std::shared_ptr<StateData> state, Apply apply) {
  // The latest wish, which may be newer than the one that queued this step.
  const bool wish = state->desired;
  if (wish == state->applied) co_return;
  SharedResult<> sent = apply(wish);
  co_await sent;
  state->applied = wish;
}

NetworkPowerProvider::NetworkPowerProvider(std::unique_ptr<NetworkPowerKeeper> keeper, PowerDemand& core,
                                           PowerDemand& sharing, LogWarning logWarning)
    : m_keeper(std::move(keeper)), m_core(core), m_sharing(sharing), m_logWarning(std::move(logWarning)) {
  if (!m_logWarning) {
    m_logWarning = [](const QString& text) {
      ConnectionLog::instance().record(LogLevel::Warning, QStringLiteral("power"), text);
    };
  }
  m_coreConnection = QObject::connect(&m_core, &PowerDemand::changed, [this] { update(); });
  m_sharingConnection = QObject::connect(&m_sharing, &PowerDemand::changed, [this] { update(); });
  update();
}

NetworkPowerProvider::~NetworkPowerProvider() {
  QObject::disconnect(m_coreConnection);
  QObject::disconnect(m_sharingConnection);
  // The keeper may go before its last wish is answered; the wish still goes out.
  auto keeper = std::shared_ptr<NetworkPowerKeeper>(std::move(m_keeper));
  SharedResult<> last = keeper->dispose();
  LogWarning log = m_logWarning;
  last.onDone([keeper, last, log] {
    if (last.isFailed()) log(errorText(last.error()));
  });
}

void NetworkPowerProvider::update() {
  const bool needed = m_core.needsPower() || m_sharing.needsPower();
  watch(m_keeper->setNeeded(needed));
}

void NetworkPowerProvider::watch(SharedResult<> wish) {
  m_last = wish;
  LogWarning log = m_logWarning;
  wish.onDone([wish, log] {
    if (wish.isFailed()) log(errorText(wish.error()));
  });
}

}  // namespace zelk
