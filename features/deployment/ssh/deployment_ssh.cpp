#include "features/deployment/ssh/deployment_ssh.h"

#include <cstdint>
#include <functional>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, a client request despite its header
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTcpSocket>

#include "core/i18n/app_i18n.h"
#include "features/deployment/ssh/ssh_socket.h"

namespace zelk {

namespace {

QString deploymentSshErrorText(ssh_session session) {
  const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
  const QString message = text != nullptr ? QString::fromUtf8(text).trimmed() : QString();
  return message.isEmpty() ? QStringLiteral("SSH connection failed") : message;
}

QString deploymentSshClosedText() { return QStringLiteral("SSH connection closed"); }

// Counts what the client handles for one channel (data, end of a stream, exit
// status or signal, close) without taking anything: data stays in the
// channel's buffers for the reads.
class ChannelEventCounter {
 public:
  // `freed` turns true when a disconnect has freed the channel with the session's others.
  ChannelEventCounter(ssh_channel channel, std::uint64_t& events, const bool& freed)
      : m_channel(channel), m_events(events), m_freed(freed) {
    m_callbacks.userdata = this;
    m_callbacks.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int, void* self) {
      static_cast<ChannelEventCounter*>(self)->m_events += 1;
      return 0;
    };
    m_callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelEventCounter*>(self)->m_events += 1;
    };
    m_callbacks.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelEventCounter*>(self)->m_events += 1;
    };
    m_callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int, void* self) {
      static_cast<ChannelEventCounter*>(self)->m_events += 1;
    };
    m_callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char*, int, const char*,
                                                  const char*, void* self) {
      static_cast<ChannelEventCounter*>(self)->m_events += 1;
    };
    ssh_callbacks_init(&m_callbacks);
    ssh_add_channel_callbacks(m_channel, &m_callbacks);
  }
  ~ChannelEventCounter() {
    if (!m_freed) ssh_remove_channel_callbacks(m_channel, &m_callbacks);
  }
  ChannelEventCounter(const ChannelEventCounter&) = delete;
  ChannelEventCounter& operator=(const ChannelEventCounter&) = delete;

 private:
  ssh_channel m_channel;
  std::uint64_t& m_events;
  const bool& m_freed;
  ssh_channel_callbacks_struct m_callbacks{};
};

// Keeps the tail of a decoded stream within its bound.
void boundDeploymentStream(QString& text, qsizetype max, qsizetype keep) {
  if (text.size() > max) text = text.right(keep);
}

// One stream's UTF-8 decoder, kept across reads so that a character split
// between two reads is decoded whole.
class DeploymentStreamDecoder : public QStringDecoder {
 public:
  DeploymentStreamDecoder() : QStringDecoder(QStringDecoder::Utf8) {}
  // Bytes of an unfinished character wait for the next read.
  bool hasPendingBytes() const { return state.remainingChars > 0; }
};

}  // namespace

// The SSH client on the event loop. libssh runs non-blocking on a socket Qt
// connected; every call that answers "again" is repeated when the socket is
// readable (or writable while output is pending), until a deadline.
class DeploymentSSHSession {
 public:
  DeploymentSSHSession(Clock& clock, const DeploymentSSHLimits& limits) : m_clock(clock), m_limits(limits) {}
  ~DeploymentSSHSession() {
    shutdown();
    if (m_ssh != nullptr) ssh_free(m_ssh);
    // The client leaves a descriptor it was given open after a disconnect:
    // it is ours to close, unless the client closed it on a socket error.
    if (m_fd != kNoSshSocket) closeSshSocket(m_fd);
  }

  void open(SshSocket fd, const DeploymentServer& server, const QString& host, int port) {
    m_ssh = ssh_new();
    if (m_ssh == nullptr) throw DeploymentSSHError(QStringLiteral("SSH client unavailable"));
    // Nothing of the local account's SSH setup may take part: no config files
    // (a ProxyCommand there would run), no known_hosts, no agent, no default keys.
    bool processConfig = false;
    ssh_options_set(m_ssh, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    int verbosity = SSH_LOG_NOLOG;
    ssh_options_set(m_ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(m_ssh, SSH_OPTIONS_KNOWNHOSTS, emptyFilePath());
    ssh_options_set(m_ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, emptyFilePath());
    const QByteArray hostBytes = host.toUtf8();
    ssh_options_set(m_ssh, SSH_OPTIONS_HOST, hostBytes.constData());
    unsigned int portNumber = static_cast<unsigned int>(port);
    ssh_options_set(m_ssh, SSH_OPTIONS_PORT, &portNumber);
    const QByteArray user = server.username.toUtf8();
    ssh_options_set(m_ssh, SSH_OPTIONS_USER, user.constData());
    socket_t socket = static_cast<socket_t>(fd);
    ssh_options_set(m_ssh, SSH_OPTIONS_FD, &socket);
    m_fd = fd;
    ssh_set_blocking(m_ssh, 0);

    m_context = std::make_unique<QObject>();
    m_read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_read->setEnabled(false);
    m_write->setEnabled(false);
    QObject::connect(m_read.get(), &QSocketNotifier::activated, m_context.get(), [this]() { onActivity(); });
    QObject::connect(m_write.get(), &QSocketNotifier::activated, m_context.get(), [this]() { onActivity(); });
  }

  QCoro::Task<> handshake(QString recordedFingerprint) {
    arm(m_limits.handshakeTimeout,
        std::make_exception_ptr(DeploymentSSHError(QStringLiteral("Handshake timed out"))), false);
    m_handedOver = true;
    QCoro::Task<int> connecting = pump([this]() { return ssh_connect(m_ssh); }, SSH_AGAIN);
    const int rc = co_await connecting;
    disarm();
    if (rc != SSH_OK) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    // The key exchange is done and its signature checked by the client; the
    // key is compared before any authentication request leaves.
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(m_ssh, &key) != SSH_OK)
      throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    unsigned char* hash = nullptr;
    size_t length = 0;
    const int hashed = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
    ssh_key_free(key);
    if (hashed != 0) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    const QByteArray digest(reinterpret_cast<const char*>(hash), static_cast<qsizetype>(length));
    ssh_clean_pubkey_hash(&hash);
    m_fingerprint =
        QStringLiteral("SHA256:") +
        QString::fromLatin1(digest.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
    if (!recordedFingerprint.isEmpty() && recordedFingerprint != m_fingerprint) {
      throw DeploymentHostKeyChangedError(
          AppI18n::pickCurrent(QStringLiteral("SSH host key changed"), QStringLiteral("SSH 主机密钥已变化")),
          recordedFingerprint, m_fingerprint);
    }
  }

  QCoro::Task<> authenticate(DeploymentServer server, DeploymentSSHIdentities identities) {
    arm(m_limits.authenticationTimeout,
        std::make_exception_ptr(DeploymentSSHError(QStringLiteral("Authentication timed out"))), false);
    QCoro::Task<bool> trying = tryMethods(std::move(server), std::move(identities));
    const bool done = co_await trying;
    disarm();
    if (!done) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    m_keepAlive = m_clock.createTimer();
    m_keepAlive->start(m_limits.keepAliveInterval, true, [this]() { sendKeepAlive(); });
    becomeIdle();
  }

  QCoro::Task<QString> run(QString command, DeploymentRunOptions options) {
    if (m_closed || m_ssh == nullptr || !ssh_is_connected(m_ssh))
      throw DeploymentSSHError(deploymentSshClosedText());
    if (m_busy) throw DeploymentSSHError(QStringLiteral("Another remote command is running"));
    m_busy = true;
    const Millis timeout = options.timeout;
    arm(timeout,
        std::make_exception_ptr(
            DeploymentTimeoutError(AppI18n::pickCurrent(QStringLiteral("Remote operation timed out"),
                                                        QStringLiteral("远程操作超时")),
                                   timeout)),
        true);
    struct ChannelGuard {
      DeploymentSSHSession* owner;
      ssh_channel channel;
      ~ChannelGuard() {
        // A disconnect has freed every channel already.
        if (!owner->m_disconnected && channel != nullptr) {
          ssh_channel_close(channel);
          ssh_channel_free(channel);
        }
        owner->disarm();
        owner->becomeIdle();
      }
    } guard{this, ssh_channel_new(m_ssh)};
    if (guard.channel == nullptr) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    ssh_channel channel = guard.channel;
    // Any call below may take packets for this channel off the socket (a read
    // of one stream handles the other's data, a flush handles the close): the
    // loop waits on the socket only when none arrived since its pass began,
    // or it would wait for data already taken.
    std::uint64_t channelEvents = 0;
    ChannelEventCounter counter(channel, channelEvents, m_disconnected);

    QCoro::Task<int> opening = pump([channel]() { return ssh_channel_open_session(channel); }, SSH_AGAIN);
    int rc = co_await opening;
    if (rc != SSH_OK) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    const QByteArray commandBytes = command.toUtf8();
    QCoro::Task<int> executing = pump(
        [channel, &commandBytes]() { return ssh_channel_request_exec(channel, commandBytes.constData()); },
        SSH_AGAIN);
    rc = co_await executing;
    if (rc != SSH_OK) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));

    const QByteArray input = options.input ? options.input->toUtf8() : QByteArray();
    qsizetype written = 0;
    bool inputClosed = false;
    DeploymentStreamDecoder outDecoder;
    DeploymentStreamDecoder errDecoder;
    QString out;
    QString err;
    bool outEnded = false;
    bool errEnded = false;
    bool exceeded = false;
    char buffer[16384];
    for (;;) {
      checkAlive();
      const std::uint64_t eventsBefore = channelEvents;
      bool progressed = false;
      if (!inputClosed) {
        if (written < input.size()) {
          const uint32_t chunk = static_cast<uint32_t>(std::min<qsizetype>(input.size() - written, 32768));
          const int n = ssh_channel_write(channel, input.constData() + written, chunk);
          if (n == SSH_ERROR) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
          if (n > 0) {
            written += n;
            progressed = true;
          }
        }
        if (written == input.size()) {
          if (ssh_channel_send_eof(channel) == SSH_ERROR)
            throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
          inputClosed = true;
          progressed = true;
        }
      }
      for (const bool isStderr : {false, true}) {
        bool& ended = isStderr ? errEnded : outEnded;
        if (ended) continue;
        const int n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, isStderr ? 1 : 0);
        if (n == SSH_EOF) {
          ended = true;
          progressed = true;
          // A character cut off by the end becomes a replacement character.
          if ((isStderr ? errDecoder : outDecoder).hasPendingBytes()) (isStderr ? err : out) += QChar(0xFFFD);
        } else if (n < 0) {
          throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
        } else if (n > 0) {
          progressed = true;
          const QByteArrayView bytes(buffer, n);
          if (isStderr) {
            err += errDecoder.decode(bytes);
            boundDeploymentStream(err, m_limits.stderrMax, m_limits.stderrKeep);
          } else {
            out += outDecoder.decode(bytes);
            if (options.inspection) {
              if (out.size() > m_limits.inspectionMax) {
                exceeded = true;
                out.clear();
              }
            } else {
              boundDeploymentStream(out, m_limits.stdoutMax, m_limits.stdoutKeep);
            }
          }
        }
      }
      if (exceeded) break;
      if (outEnded && errEnded && inputClosed &&
          (ssh_channel_is_closed(channel) || ssh_channel_get_exit_status(channel) != -1)) {
        break;
      }
      if (ssh_blocking_flush(m_ssh, 0) == SSH_ERROR) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
      forgetDescriptorClosedByClient();
      if (!progressed && channelEvents == eventsBefore) {
        QCoro::Task<> waiting = waitForSocket();
        co_await waiting;
      }
    }
    if (exceeded)
      throw DeploymentSSHError(QStringLiteral("Remote deployment response exceeds the size limit"));
    const int status = ssh_channel_get_exit_status(channel);
    if (status != 0) {
      const QString code = status < 0 ? QStringLiteral("null") : QString::number(status);
      const QString detail = options.inspection ? QStringLiteral("Unable to read remote deployment")
                                                : (out + QLatin1Char('\n') + err).trimmed();
      throw DeploymentSSHError(QStringLiteral("Remote command failed (") + code + QStringLiteral("): ") +
                               detail);
    }
    co_return out.trimmed();
  }

  void close() {
    if (m_closed) return;
    m_closed = true;
    shutdown();
    wakeSoon();
  }

  bool isClosed() const { return m_closed || m_disconnected; }
  QString fingerprint() const { return m_fingerprint; }

 private:
  QCoro::Task<bool> tryMethods(DeploymentServer server, DeploymentSSHIdentities identities) {
    // Public key, then password, then keyboard-interactive, each only when
    // configured; then "none".
    if (server.authMethod == DeploymentAuthMethod::privateKey) {
      for (const auto& identity : identities) {
        ssh_key key = identity->get();
        QCoro::Task<int> offering =
            pump([this, key]() { return ssh_userauth_publickey(m_ssh, nullptr, key); }, SSH_AUTH_AGAIN);
        const int rc = co_await offering;
        if (rc == SSH_AUTH_SUCCESS) co_return true;
        if (rc == SSH_AUTH_ERROR) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
      }
    } else {
      const QByteArray password = server.password.toUtf8();
      QCoro::Task<int> sendingPassword =
          pump([this, &password]() { return ssh_userauth_password(m_ssh, nullptr, password.constData()); },
               SSH_AUTH_AGAIN);
      int rc = co_await sendingPassword;
      if (rc == SSH_AUTH_SUCCESS) co_return true;
      if (rc == SSH_AUTH_ERROR) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
      QCoro::Task<int> askingPrompts =
          pump([this]() { return ssh_userauth_kbdint(m_ssh, nullptr, nullptr); }, SSH_AUTH_AGAIN);
      rc = co_await askingPrompts;
      while (rc == SSH_AUTH_INFO) {
        // Every prompt of a request gets the password.
        const int prompts = ssh_userauth_kbdint_getnprompts(m_ssh);
        for (int i = 0; i < prompts; ++i)
          ssh_userauth_kbdint_setanswer(m_ssh, static_cast<unsigned>(i), password.constData());
        QCoro::Task<int> answering =
            pump([this]() { return ssh_userauth_kbdint(m_ssh, nullptr, nullptr); }, SSH_AUTH_AGAIN);
        rc = co_await answering;
      }
      if (rc == SSH_AUTH_SUCCESS) co_return true;
      if (rc == SSH_AUTH_ERROR) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    }
    QCoro::Task<int> tryingNone =
        pump([this]() { return ssh_userauth_none(m_ssh, nullptr); }, SSH_AUTH_AGAIN);
    const int rc = co_await tryingNone;
    if (rc == SSH_AUTH_ERROR) throw DeploymentSSHError(deploymentSshErrorText(m_ssh));
    co_return rc == SSH_AUTH_SUCCESS;
  }

  // Repeats `step` while it answers `again`, waiting for the socket between calls.
  QCoro::Task<int> pump(std::function<int()> step, int again) {
    for (;;) {
      checkAlive();
      const int rc = step();
      forgetDescriptorClosedByClient();
      if (rc != again) co_return rc;
      QCoro::Task<> waiting = waitForSocket();
      co_await waiting;
    }
  }

  QCoro::Task<> waitForSocket() {
    if (m_fd == kNoSshSocket) throw DeploymentSSHError(deploymentSshClosedText());
    m_wake = SharedResult<void>();
    SharedResult<void> wake = m_wake;
    m_read->setEnabled(true);
    m_write->setEnabled((ssh_get_poll_flags(m_ssh) & SSH_WRITE_PENDING) != 0);
    co_await wake;
  }

  void onActivity() {
    m_read->setEnabled(false);
    m_write->setEnabled(false);
    wakeSoon();
  }

  // Between commands nothing listens on the socket: what arrives (keep-alive
  // answers) waits in the kernel until the client next handles packets.
  void becomeIdle() {
    m_busy = false;
    if (m_read != nullptr) m_read->setEnabled(false);
    if (m_write != nullptr) m_write->setEnabled(false);
  }

  void sendKeepAlive() {
    // Also while a command runs: long installers are what idle links drop.
    if (m_disconnected) return;
    // Failures are ignored: a dead connection shows on the next command.
    // The client keeps one global request at a time: a call while the last
    // keep-alive is unanswered sends nothing, and the first call after its
    // answer only collects that answer. Two calls therefore send a new one
    // exactly when the previous one was answered.
    ssh_send_keepalive(m_ssh);
    ssh_send_keepalive(m_ssh);
    // Those calls may have read a running command's data off the socket into
    // the client: the command's loop looks again instead of waiting for the
    // socket, which may stay quiet now.
    if (m_busy) wakeSoon();
  }

  // Resumes the waiting coroutine from the event loop, never from inside a
  // notifier's or timer's own call, which the coroutine may end.
  void wakeSoon() {
    if (m_context == nullptr) return;
    QMetaObject::invokeMethod(
        m_context.get(), [wake = m_wake]() mutable { wake.complete(); }, Qt::QueuedConnection);
  }

  void arm(Millis limit, std::exception_ptr error, bool closesConnection) {
    m_expired = false;
    m_expiryError = std::move(error);
    m_expiryCloses = closesConnection;
    m_deadline = m_clock.createTimer();
    m_deadline->start(limit, false, [this]() {
      m_expired = true;
      if (m_expiryCloses) shutdown();
      wakeSoon();
    });
  }

  void disarm() {
    m_deadline.reset();
    m_expired = false;
  }

  void checkAlive() {
    if (m_expired) std::rethrow_exception(m_expiryError);
    if (m_closed || m_disconnected) throw DeploymentSSHError(deploymentSshClosedText());
  }

  // On a socket error the client closes the descriptor itself, and the
  // number may name another file of this process soon after: from then on it
  // is never shut down, closed or watched again here.
  void forgetDescriptorClosedByClient() {
    if (m_fd == kNoSshSocket || !m_handedOver || m_disconnected || m_ssh == nullptr) return;
    if (ssh_get_fd(m_ssh) == static_cast<socket_t>(m_fd)) return;
    m_fd = kNoSshSocket;
    if (m_read != nullptr) m_read->setEnabled(false);
    if (m_write != nullptr) m_write->setEnabled(false);
  }

  // Closes the connection without waiting; channels go with it.
  void shutdown() {
    forgetDescriptorClosedByClient();
    m_keepAlive.reset();
    if (m_read != nullptr) m_read->setEnabled(false);
    if (m_write != nullptr) m_write->setEnabled(false);
    if (m_disconnected) return;
    m_disconnected = true;
    if (m_ssh != nullptr) ssh_disconnect(m_ssh);
    // The peer sees the end now; the descriptor itself is closed with the session.
    if (m_fd != kNoSshSocket) shutdownSshSocket(m_fd);
  }

  Clock& m_clock;
  DeploymentSSHLimits m_limits;
  ssh_session m_ssh = nullptr;
  SshSocket m_fd = kNoSshSocket;
  std::unique_ptr<QObject> m_context;
  std::unique_ptr<QSocketNotifier> m_read;
  std::unique_ptr<QSocketNotifier> m_write;
  SharedResult<void> m_wake;
  std::unique_ptr<Timer> m_deadline;
  std::unique_ptr<Timer> m_keepAlive;
  std::exception_ptr m_expiryError;
  bool m_expired = false;
  bool m_expiryCloses = false;
  bool m_busy = false;
  bool m_closed = false;
  bool m_disconnected = false;
  bool m_handedOver = false;  // the client has taken the descriptor into use
  QString m_fingerprint;
};

DeploymentSSH::DeploymentSSH(std::unique_ptr<DeploymentSSHSession> session) : m_session(std::move(session)) {}

DeploymentSSH::~DeploymentSSH() {
  if (m_session) m_session->close();
}

QCoro::Task<std::shared_ptr<DeploymentSSH>> DeploymentSSH::connect(DeploymentServer server,
                                                                   DeploymentConnectOptions options) {
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::system();
  // Validation and key reading come first: a bad record or key opens nothing.
  SharedResult<DeploymentSSHIdentities> identitiesResult = identitiesFor(server);
  DeploymentSSHIdentities identities = co_await identitiesResult;

  const QString host = options.connectionHost.value_or(server.host);
  const int port = options.connectionPort.value_or(server.sshPort);
  std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> socket(new QTcpSocket(),
                                                            [](QTcpSocket* s) { s->deleteLater(); });
  QObject context;
  SharedResult<bool> connected;
  bool timedOut = false;
  QObject::connect(
      socket.get(), &QTcpSocket::connected, &context, [connected]() mutable { connected.complete(true); },
      Qt::QueuedConnection);
  QObject::connect(
      socket.get(), &QAbstractSocket::errorOccurred, &context,
      [connected]() mutable { connected.complete(false); }, Qt::QueuedConnection);
  auto connectTimer = clock.createTimer();
  connectTimer->start(options.limits.connectTimeout, false, [&timedOut, connected]() mutable {
    timedOut = true;
    connected.complete(false);
  });
  socket->connectToHost(host, static_cast<quint16>(port));
  const bool isConnected = co_await connected;
  connectTimer.reset();
  if (!isConnected) {
    const QString text = timedOut ? QStringLiteral("Socket operation timed out") : socket->errorString();
    socket->abort();
    throw DeploymentSSHError(text);
  }
  // The client gets its own descriptor of the connection; Qt's is closed so
  // that it reads nothing more from it.
  const SshSocket fd = duplicateSshSocket(socket->socketDescriptor());
  socket->abort();
  if (fd == kNoSshSocket) throw DeploymentSSHError(QStringLiteral("SSH connection failed"));

  auto session = std::make_unique<DeploymentSSHSession>(clock, options.limits);
  try {
    session->open(fd, server, host, port);
  } catch (...) {
    closeSshSocket(fd);
    throw;
  }
  QCoro::Task<> handshaking = session->handshake(server.fingerprint);
  co_await handshaking;
  QCoro::Task<> authenticating = session->authenticate(server, std::move(identities));
  co_await authenticating;
  co_return std::make_shared<DeploymentSSH>(std::move(session));
}

QCoro::Task<QString> DeploymentSSH::run(QString command, DeploymentRunOptions options) {
  // The session outlives this call even when the connection object is dropped.
  std::shared_ptr<DeploymentSSHSession> session = m_session;
  QCoro::Task<QString> running = session->run(std::move(command), std::move(options));
  QString output = co_await running;
  co_return output;
}

void DeploymentSSH::close() { m_session->close(); }

QString DeploymentSSH::fingerprint() const { return m_session->fingerprint(); }

bool DeploymentSSH::isClosed() const { return m_session->isClosed(); }

}  // namespace zelk
