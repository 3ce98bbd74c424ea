/*
 * Decides at start-up whether to bring the connection back and then keeps the stored session
 * record in step with the core. The start-up path runs in order: initialize asks the store, then
 * starts the observer and falls back on the setting, and restore waits for three lists before it
 * connects. These steps are coroutines, so the service may be destroyed or the core may move
 * during a wait. After waits they test the shared liveness flag before touching members, and a
 * state watch makes them give way to a change made meanwhile.
 */
#include "features/connection_resume/startup_connection_resume.h"

#include <QDebug>

#include "core/base/error_text.h"

namespace zelk {

namespace {

// Recovering counts as on, so a restart in the middle of a recovery still finds "connected" in the
// record; error counts as off.
bool countsAsConnected(MihomoStatus status) {
  return status == MihomoStatus::connected || status == MihomoStatus::recovering;
}

// Start-up resume reports to the console only, never to the connection log.
void consoleLine(const QString& line) { qDebug().noquote() << line; }

// Watches the core state for the life of one call: any change sets the flag.
class CoreStateWatch {
 public:
  // The flag only goes up: a core that moves and then returns to its former state still counts as
  // changed.
  explicit CoreStateWatch(State<MihomoState>& state)
      : m_changed(std::make_shared<bool>(false)),
        m_connection(
            QObject::connect(&state, &StateNotifier::changed, [flag = m_changed] { *flag = true; })) {}
  ~CoreStateWatch() { QObject::disconnect(m_connection); }
  CoreStateWatch(const CoreStateWatch&) = delete;
  CoreStateWatch& operator=(const CoreStateWatch&) = delete;
  bool changed() const { return *m_changed; }

 private:
  // Declared before m_connection because members are initialised in this order and the slot copies
  // this pointer.
  std::shared_ptr<bool> m_changed;
  QMetaObject::Connection m_connection;
};

}  // namespace

// The present status is only the baseline here; nothing is recorded until a later change.
ConnectionResumeObserver::ConnectionResumeObserver(State<MihomoState>& coreState,
                                                   app::ConnectionResumeStore& store, QObject* parent)
    : QObject(parent), m_coreState(coreState), m_store(store), m_status(coreState.value().status) {
  connect(&m_coreState, &StateNotifier::changed, this, &ConnectionResumeObserver::onCoreState);
}

void ConnectionResumeObserver::onCoreState() {
  const MihomoStatus status = m_coreState.value().status;
  if (status == m_status) return;
  // Stored before passing states are dropped. In connected, disconnecting, connected, the last
  // step therefore differs from m_status and is recorded again.
  m_status = status;
  if (status == MihomoStatus::connecting || status == MihomoStatus::disconnecting) return;
  SharedResult<> written = m_store.recordConnection(countsAsConnected(status));
  // The callback holds its own copy of the result, as the local one ends with this function. A
  // failed write is only logged.
  written.onDone([written] {
    if (written.isFailed()) {
      consoleLine(QStringLiteral("Connection resume state could not be saved: ") +
                  errorText(written.error()));
    }
  });
}

StartupConnectionResume::StartupConnectionResume(ServiceContainer& services, State<MihomoState>& coreState,
                                                 std::function<bool()> autoConnectOnStart)
    : m_services(services),
      m_alive(services.liveness()),
      m_coreState(coreState),
      // Made now, so that the container disposes the store after this service
      // and the observer never writes to a store that is gone.
      m_store(services.get<app::ConnectionResumeStore>()),
      m_autoConnectOnStart(std::move(autoConnectOnStart)) {}

StartupConnectionResume::~StartupConnectionResume() = default;

ConnectionResumeObserver& StartupConnectionResume::resumeObserver() {
  // Made once and then reused, so repeated calls do not add a second writer of the session record.
  if (!m_observer) m_observer = std::make_unique<ConnectionResumeObserver>(m_coreState, m_store);
  return *m_observer;
}

SharedResult<> StartupConnectionResume::resumeConnectionAfterFirstFrame(bool connectAfterElevation,
                                                                        bool resumeLegacyConnection,
                                                                        bool updated) {
  return SharedResult<>::run(resume(connectAfterElevation, resumeLegacyConnection, updated));
}

SharedResult<bool> StartupConnectionResume::initializeStartupConnection(bool resumeLegacyConnection,
                                                                        bool updated) {
  return SharedResult<bool>::run(initialize(resumeLegacyConnection, updated));
}

SharedResult<> StartupConnectionResume::restoreStartupConnection(bool shouldConnect) {
  return SharedResult<>::run(restore(shouldConnect));
}

QCoro::Task<> StartupConnectionResume::resume(bool connectAfterElevation, bool resumeLegacyConnection,
                                              bool updated) {
  // A local copy, so the flag can still be read when the service, and m_alive with it, has gone
  // during a wait.
  const std::shared_ptr<const bool> alive = m_alive;
  // Must be in place before the decision starts, or a change during the store's work would go
  // unseen.
  const CoreStateWatch watch(m_coreState);
  SharedResult<bool> decided = initializeStartupConnection(resumeLegacyConnection, updated);
  const bool shouldConnect = co_await decided;
  if (!*alive) co_return;
  if (watch.changed()) {
    // The user (or another path) moved the core while the decision was made:
    // leave it be, and let the session record tell the present state.
    SharedResult<> recorded = m_store.recordConnection(countsAsConnected(m_coreState.value().status));
    co_await recorded;
    co_return;
  }
  // Elevation overrides a decision of false, yet the decision is still awaited first, because
  // making it consumes the update-resume record and starts the observer.
  SharedResult<> restored = restoreStartupConnection(connectAfterElevation || shouldConnect);
  co_await restored;
}

QCoro::Task<bool> StartupConnectionResume::initialize(bool resumeLegacyConnection, bool updated) {
  const std::shared_ptr<const bool> alive = m_alive;
  // Stays empty when the store has no decision or throws; both cases then fall through to the
  // user's setting.
  std::optional<bool> decision;
  try {
    SharedResult<std::optional<bool>> taken = m_store.takeUpdateResume(resumeLegacyConnection, updated);
    decision = co_await taken;
  } catch (...) {
    consoleLine(QStringLiteral("Connection resume state could not be read: ") +
                errorText(std::current_exception()));
  }
  if (!*alive) co_return false;
  // Only now: the observer must not race the store's own start-up write.
  resumeObserver();
  // Tests for the presence of a value, not for true: a stored false is final and the setting is
  // not asked.
  if (!decision) decision = m_autoConnectOnStart();
  const bool result = *decision;
  co_return result;
}

QCoro::Task<> StartupConnectionResume::restore(bool shouldConnect) {
  if (!shouldConnect) co_return;
  const std::shared_ptr<const bool> alive = m_alive;
  // Kept as the base for the error state written at the end.
  const MihomoState before = m_coreState.value();
  const CoreStateWatch watch(m_coreState);
  std::exception_ptr failure;
  try {
    // The three lists are requested before the first wait, so their loads may overlap. If one
    // fails, the catch below takes over and no connect is tried.
    SharedResult<QList<app::OutletEntry>> nodes = m_services.get<app::NodesState>().loaded();
    SharedResult<QList<app::OutletEntry>> groups = m_services.get<app::NodeGroupsState>().loaded();
    SharedResult<QList<app::OutletEntry>> policies = m_services.get<app::PolicyListState>().loaded();
    co_await nodes;
    co_await groups;
    co_await policies;
    if (!*alive) co_return;
    const MihomoStatus status = m_coreState.value().status;
    // No wait lies between this test and the connect call. A core that is already connected or on
    // its way is left alone.
    if (!watch.changed() && (status == MihomoStatus::disconnected || status == MihomoStatus::error)) {
      SharedResult<> connected = m_services.get<app::DesktopConnectionController>().connect();
      co_await connected;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !*alive) co_return;
  const QString text = errorText(failure);
  consoleLine(QStringLiteral("Startup connection failed: ") + text);
  // If the connect attempt itself moved the core before failing, that newer state stands. The
  // error is written here only when the state was untouched, as when a list failed to load.
  if (watch.changed()) co_return;
  MihomoState::Changes changes;
  changes.status = MihomoStatus::error;
  changes.errorMessage = text;
  changes.clearConnectedSince = true;
  m_coreState.set(before.copyWith(changes));
}

}  // namespace zelk
