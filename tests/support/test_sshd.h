#pragma once

#include <memory>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace zelk::test {

// An OpenSSH server that a test starts and stops: 127.0.0.1 on a free port,
// its own host key, configuration and debug log, in a private mount namespace
// where its account files are the test's own (a shadow file giving the test
// user a known password, a PAM file for keyboard-interactive log-in) and /run
// is a fresh tmpfs. Nothing of the machine's real accounts is used or changed.
class TestSshd {
 public:
  enum class Login { publicKey, password, keyboardInteractive };

  struct Options {
    Login login = Login::publicKey;
    QString password = QStringLiteral("s3cret pass");
    // How many times keyboard-interactive log-in asks for the password (one
    // PAM prompt each, every answer checked).
    int keyboardPrompts = 1;
    QString hostKeyType = QStringLiteral("ed25519");
    // Public keys (one OpenSSH line each) allowed to log in.
    QStringList authorizedKeys;
    // The address it listens on (one of the namespace it starts in).
    QString listenAddress = QStringLiteral("127.0.0.1");
    // When set, every session runs this program instead of the command the
    // client asked for; the program finds that in $SSH_ORIGINAL_COMMAND.
    QString forceCommand;
  };

  // Why the server cannot run here (not root, no sshd, no namespaces); empty
  // when it can.
  static QString unavailableReason();

  TestSshd();
  ~TestSshd();

  // Starts the server and waits until it listens; false with error() set.
  bool start(const Options& options);
  void stop();

  quint16 port() const { return m_port; }
  QString user() const;
  // `ssh-keygen -lf` of the host key: "SHA256:..." as OpenSSH prints it.
  QString hostKeyFingerprint() const;
  // Replaces the host key with a new one (of the same type) and restarts.
  bool changeHostKey();
  QString log() const;
  QString error() const { return m_error; }
  QString dir() const { return m_dir.path(); }

  // Runs a program to its end (for ssh-keygen and openssl in tests).
  static QString runTool(const QString& program, const QStringList& arguments, int* exitCode = nullptr);

 private:
  bool makeHostKey();
  bool launch();

  QTemporaryDir m_dir;
  Options m_options;
  quint16 m_port = 0;
  std::unique_ptr<QProcess> m_process;
  QString m_error;
};

}  // namespace zelk::test
