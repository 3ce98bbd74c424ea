#pragma once

#include <deque>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "host/posix/guard_rules.h"
#include "host/tun_guard_channel.h"

namespace zelk::host::posix {

// How the privileged helper is started, or why it cannot be.
struct GuardHelperCommand {
  QString program;
  QStringList arguments;
  // Set when the guard cannot work here; nothing is started and nobody is
  // asked for a password.
  QString failure;
};

// The helper's command on this system: itself when the process runs as root,
// else through pkexec. Fails when the helper, nft or pkexec is missing.
GuardHelperCommand systemGuardHelperCommand(const QString& helperPath);
// The same for a process that does (`runsAsRoot`) or does not run as root.
GuardHelperCommand systemGuardHelperCommand(const QString& helperPath, bool runsAsRoot);

// The UDP guard (and the kill switch's block-all guard) as an nftables table of
// our own, changed by a small helper that runs as root. The helper is started
// on the first change and kept for the session, so one consent serves a
// connection. Requests run one at a time, in order.
class LinuxUdpGuard final : public UdpGuard {
 public:
  struct Options {
    // Which interface the kernel routes a probe address through.
    std::function<std::optional<std::string>(const char* probe)> routeDevice;
    // Whether an interface is up and running with an address.
    std::function<bool(const std::string& name)> deviceReady;
    // The helper's command, asked each time a helper must be started.
    std::function<GuardHelperCommand()> helperCommand;
    // A file that says a table of ours may exist (written before a guard is
    // installed, removed once it is gone); a crash leaves it behind.
    QString markerPath;
  };

  // The real system: netlink, the helper beside the program, the marker in
  // the user's application data.
  LinuxUdpGuard();
  explicit LinuxUdpGuard(Options options);
  ~LinuxUdpGuard() override;

  std::optional<std::string> enable(const std::string& corePath, const std::string& device,
                                    bool blockAll) override;
  void enableAsync(const std::string& corePath, const std::string& device, bool blockAll,
                   EnableDone done) override;
  void disable() override;
  void disableAsync(std::function<void()> done) override;
  bool isTunReady(const std::string& device) override;
  // Remembered while the guard is off; while it is on, the rules are
  // re-applied with or without the sharing core's permit, and on failure the
  // old path and rules stay (EIO).
  std::uint32_t setSharingHelper(const std::string& path) override;
  void setSharingHelperAsync(const std::string& path, std::function<void(std::uint32_t)> done) override;
  // Through the same helper as the guard, so one consent serves both: the
  // helper's "grant" and "revoke" (core/mihomo/posix/granted_core.h). The
  // helper takes the right back itself when it ends; a revoke while none of
  // ours runs therefore starts nothing and asks nobody.
  void grantCoreAsync(const std::string& corePath, EnableDone done) override;
  void revokeCoreAsync(EnableDone done) override;

  // Removes a table a crashed run left behind (the marker tells); `done`
  // gets the failure, if any. Nothing is started when there is no marker.
  void recoverStaleGuard(EnableDone done);

  const std::string& sharingHelperPath() const { return m_sharingHelperPath; }
  bool helperRunning() const;
  // The running helper's process id, 0 when none runs.
  qint64 helperProcessId() const { return helperRunning() ? m_helper->processId() : 0; }

 private:
  struct Pending {
    // What to install; absent: the installed guard again, with the sharing
    // permit as it is when the request goes out (nothing when none is on).
    std::optional<GuardRequest> request;
    EnableDone done;
    // A line about the core's right instead of a guard request.
    std::string coreLine;
  };
  void submit(std::optional<GuardRequest> request, EnableDone done);
  void pump();
  void finishFront(std::optional<std::string> failure);
  void onHelperOutput();
  void onHelperEnded(int exitCode, QProcess::ExitStatus status);
  bool markerExists() const;
  void writeMarker() const;
  void removeMarker() const;
  // Runs the queue to its end, blocking: only at shut-down.
  void drainBlocking(int timeoutMs);

  Options m_options;
  std::string m_sharingHelperPath;
  // The guard the helper last installed; absent when none is (known to be) on.
  std::optional<GuardRequest> m_installed;
  std::unique_ptr<QProcess> m_helper;
  QByteArray m_output;
  std::deque<Pending> m_queue;
  bool m_inFlight = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

inline constexpr const char* kGuardPromptRefusedMessage =
    "The administrator prompt for the firewall guard was refused";
inline constexpr const char* kGuardNotAuthorizedMessage = "Not authorized to change the firewall guard";
inline constexpr const char* kGuardDeviceMessage = "The TUN device name cannot be used in a firewall rule";
inline constexpr const char* kNftMissingMessage = "The firewall guard needs nftables (nft is not installed)";
inline constexpr const char* kPkexecMissingMessage =
    "The firewall guard needs pkexec (polkit is not installed)";
inline constexpr const char* kGuardHelperMissingMessage = "The firewall guard helper is missing";
inline constexpr const char* kCoreGrantPathMessage =
    "The core's path cannot be handed to the firewall guard helper";

}  // namespace zelk::host::posix
