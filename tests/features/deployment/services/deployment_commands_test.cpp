/*
 * Checks the shell text that DeploymentCommands builds, and the helpers for quoting, key parsing
 * and WireGuard addresses. Where possible the text is run rather than just compared: runShell
 * passes quoted words and argument lists through a real shell, and the install script runs against
 * a local installer with a wrong and then a right digest. The scripts also go through shellcheck
 * when it is present, both one by one and, for TLS, in the assembled form. Inputs that would end
 * up unquoted in a command, such as digests and ports, are expected to be refused with an
 * exception before any text is returned.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <QTemporaryDir>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/services/deployment_commands.h"
#include "features/deployment/services/deployment_keys.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/support/ci_skips.h"

namespace zelk {
namespace {

using namespace deploymenttest;

// Returns standard output only; the exit code and standard error are not looked at. A run longer
// than ten seconds is recorded as a failure, but the caller still gets whatever was read.
QString runShell(const QString& shell, const QString& command, const QByteArray& input = {}) {
  QProcess process;
  process.start(shell, {QStringLiteral("-c"), command});
  process.write(input);
  // Sends end of file, so that a command reading its input finishes instead of waiting for the
  // timeout.
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(10000));
  return QString::fromUtf8(process.readAllStandardOutput());
}

TEST(DeploymentCommands, QuotedWordsArriveUnchanged) {
  // Each word would change if the shell interpreted it: substitutions, a glob, line ends, leading
  // dashes, non-ASCII text. The null QString at the end compares equal to the empty output.
  const QString words[] = {
      QStringLiteral("plain"),
      QStringLiteral("it's"),
      QStringLiteral("'"),
      QStringLiteral("''"),
      QStringLiteral("$(touch /tmp/zelk-pwned)"),
      QStringLiteral("`id`"),
      QStringLiteral("a\nb\r\n"),
      QStringLiteral("-n"),
      QStringLiteral("--email=x; reboot"),
      QStringLiteral("\"$HOME\" \\ *"),
      QStringLiteral("名字 ü"),
      QString(),
  };
  // A single quote cannot be escaped inside single quotes, so the quoting closes them, adds the
  // quote in double quotes and opens them again: 'it' then "'" then 's' join into one word.
  EXPECT_EQ(deploymentShellQuote(QStringLiteral("it's")), QStringLiteral("'it'\"'\"'s'"));
  for (const QString& word : words) {
    // printf's format is fixed; the word is its one argument.
    for (const QString& shell : {QStringLiteral("sh"), QStringLiteral("bash")}) {
      EXPECT_EQ(runShell(shell, QStringLiteral("printf '%s' ") + deploymentShellQuote(word)), word)
          << shell.toStdString() << ": " << word.toStdString();
    }
  }
}

// The digest becomes a shell assignment on a line of its own ahead of the script, and the optional
// metadata flag goes on a second line between the two.
TEST(DeploymentCommands, ApplyCarriesTheDigestAsCommandLines) {
  const QString digest(64, QLatin1Char('0'));
  const QString apply = DeploymentCommands::applyExpected(digest);
  EXPECT_TRUE(apply.startsWith(QStringLiteral("ZELK_EXPECTED_SHA256=") + digest + QStringLiteral("\n# ")));
  EXPECT_TRUE(DeploymentCommands::applyExpected(QStringLiteral("missing"))
                  .startsWith(QStringLiteral("ZELK_EXPECTED_SHA256=missing\n#")));
  EXPECT_TRUE(DeploymentCommands::applyExpected(digest, true)
                  .startsWith(QStringLiteral("ZELK_EXPECTED_SHA256=") + digest +
                              QStringLiteral("\nZELK_METADATA_ONLY=1\n#")));
  // The value stands unquoted in the assignment, so only 64 lower-case hex digits or exactly
  // "missing" may pass. "missing\nreboot" would otherwise add a command line, and ";x" would end
  // the assignment early.
  for (const QString& bad :
       {QString(), QString(64, QLatin1Char('A')), QString(63, QLatin1Char('0')),
        QStringLiteral("missing\nreboot"), QString(64, QLatin1Char('0')) + QStringLiteral(";x")}) {
    EXPECT_THROW(DeploymentCommands::applyExpected(bad), std::invalid_argument) << bad.toStdString();
  }
}

TEST(DeploymentCommands, FirewallLines) {
  // firewall-cmd is used only if it is installed and reports a running state; otherwise ufw is
  // tried, and with neither the command does nothing and succeeds. The port is added twice for
  // firewalld because --permanent alone does not change the running rules.
  const QString tcp = QStringLiteral(
      "set -eu; if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then "
      "firewall-cmd --permanent --add-port=443/tcp && firewall-cmd --add-port=443/tcp; elif command -v ufw "
      ">/dev/null 2>&1; then ufw allow 443/tcp; fi");
  EXPECT_EQ(DeploymentCommands::firewall(443), tcp);
  // The flags after the port select TCP and UDP, with TCP alone as the default. Each protocol gets
  // its own line, TCP first.
  const QStringList both = DeploymentCommands::firewall(8443, true, true).split(QLatin1Char('\n'));
  ASSERT_EQ(both.size(), 2);
  EXPECT_TRUE(both[0].contains(QStringLiteral("8443/tcp")));
  EXPECT_TRUE(both[1].contains(
      QStringLiteral("--permanent --add-port=8443/udp && firewall-cmd --add-port=8443/udp")));
  // UDP alone is a single line, hence no line break.
  EXPECT_EQ(DeploymentCommands::firewall(51820, false, true).count(QLatin1Char('\n')), 0);
  // These lie just outside the valid range of 1 to 65535, plus a negative number.
  for (int port : {0, -1, 65536})
    EXPECT_THROW(DeploymentCommands::firewall(port), std::invalid_argument) << port;
}

// The TLS command runs with the arguments in order; the script itself is
// replaced by one that prints them, to see what arrives.
TEST(DeploymentCommands, CertificateArguments) {
  DeploymentServer server = readyServer();
  // The quote in the address shows whether each argument is quoted on its own.
  server.tlsEmail = QStringLiteral("o'brien@example.com");
  const QString command =
      DeploymentCommands::certificates(server, QStringLiteral("https://acme.example/dir"));
  ASSERT_TRUE(command.startsWith(QStringLiteral("bash -c '")));
  EXPECT_FALSE(command.contains(QStringLiteral("@HOOK@")));
  EXPECT_TRUE(command.contains(QStringLiteral("Certificate renewal deployment failed")));
  // Keeps only the arguments. The last occurrence is taken because the quoted script in front
  // could contain the same characters, and 5 is the length of the separator. In bash -c the "--"
  // fills $0, so the arguments start at $1.
  const QString tail = command.mid(command.lastIndexOf(QStringLiteral("' -- ")) + 5);
  // printf repeats its format for each argument, so each one ends in "|" and an empty one still
  // shows as a gap.
  const QString printed = runShell(QStringLiteral("bash"), QStringLiteral("printf '%s|' ") + tail);
  // Seven arguments: mode, name, email, two empty ones, the fingerprint and the ACME directory.
  // Their positions matter, so an unused one is sent as an empty word and not dropped.
  EXPECT_EQ(printed.toStdString(),
            (QStringLiteral("selfsigned|203.0.113.7|o'brien@example.com|||") + QString(64, QLatin1Char('a')) +
             QStringLiteral("|https://acme.example/dir|"))
                .toStdString());

  // Mode "existing" with source "local" is sent as "upload". The fingerprint position is then
  // empty, and with no directory passed the default one fills the last place.
  server.tlsMode = QStringLiteral("existing");
  server.tlsSource = QStringLiteral("local");
  server.tlsName = QStringLiteral("-n.example.com");
  server.tlsCertPem = QStringLiteral("CERT\n");
  server.tlsKeyPem = QStringLiteral("KEY\n");
  const QString upload = DeploymentCommands::certificates(server);
  const QString uploadTail = upload.mid(upload.lastIndexOf(QStringLiteral("' -- ")) + 5);
  EXPECT_EQ(runShell(QStringLiteral("bash"), QStringLiteral("printf '%s|' ") + uploadTail).toStdString(),
            "upload|-n.example.com|o'brien@example.com||||" + std::string(kDefaultAcmeDirectory) + "|");
  // Certificate and key travel as input, not as arguments, which would show up in process
  // listings. Each is base64 on a line of its own, so the line breaks within the PEM text cannot
  // blur where the certificate ends and the key begins.
  EXPECT_EQ(DeploymentCommands::certificateInput(server), QStringLiteral("Q0VSVAo=\nS0VZCg==\n"));
  // With a self-signed certificate there is nothing to upload, so the result is empty rather than
  // a blank string.
  EXPECT_FALSE(DeploymentCommands::certificateInput(readyServer()));
}

TEST(DeploymentCommands, ScriptsAreShellcheckClean) {
  const QString shellcheck = QStandardPaths::findExecutable(QStringLiteral("shellcheck"));
  if (shellcheck.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI("shellcheck is not installed");
  const struct {
    const char* file;
    // Passed to shellcheck with -s, so a bash feature in a script listed as "sh" is reported.
    const char* dialect;
  } scripts[] = {{"apply.sh", "sh"},        {"server_state.sh", "sh"}, {"tls.sh", "bash"},
                 {"renew_hook.sh", "bash"}, {"preflight.sh", "sh"},    {"dependencies.sh", "sh"},
                 {"install.sh", "sh"},      {"keys.sh", "sh"}};
  for (const auto& script : scripts) {
    QProcess process;
    process.start(shellcheck,
                  {QStringLiteral("-s"), QString::fromLatin1(script.dialect), QStringLiteral("-")});
    // Checks the text that DeploymentCommands hands out, fed through standard input, which is what
    // the "-" argument selects.
    process.write(DeploymentCommands::script(QString::fromLatin1(script.file)).toUtf8());
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << script.file << "\n" << process.readAllStandardOutput().toStdString();
  }
  // The TLS script as sent, with the renewal hook inside.
  const QString command = DeploymentCommands::certificates(readyServer());
  // Index 8 is the opening quote after "bash -c ", and the length runs through the closing quote:
  // with that quote at index 100, 93 characters cover 8 to 100. Both quotes are needed, because
  // the next line lets bash undo the quoting.
  QString sent = command.mid(8, command.lastIndexOf(QStringLiteral("' -- ")) - 7);
  sent = runShell(QStringLiteral("bash"), QStringLiteral("printf '%s' ") + sent);
  QProcess process;
  process.start(shellcheck, {QStringLiteral("-s"), QStringLiteral("bash"), QStringLiteral("-")});
  process.write(sent.toUtf8());
  process.closeWriteChannel();
  ASSERT_TRUE(process.waitForFinished(60000));
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString();
  // Confirms that the slice and the unquoting gave back the script from its first character.
  EXPECT_TRUE(sent.startsWith(QStringLiteral("#!/bin/bash")));
}

TEST(DeploymentCommands, ParsesXrayKeys) {
  // The exact error text is compared below, so the language has to be fixed.
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  const QString alice = QStringLiteral("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo");
  // The public key that belongs to the private key above. Both are URL-safe base64 without
  // padding, 43 characters for 32 bytes.
  const QString alicePublic = QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
  // The public key may be labelled "Public key" or "Password", and spacing, CRLF and extra lines
  // are tolerated. In pair_that_does_not_match the private key is given twice: both values are
  // well formed, so only a check that one derives from the other can reject it.
  const struct {
    const char* what;
    QString output;
    bool parses;
  } cases[] = {
      {"older_labels",
       QStringLiteral("Private key: ") + alice + QStringLiteral("\nPublic key: ") + alicePublic, true},
      {"newer_labels",
       QStringLiteral("PrivateKey: ") + alice + QStringLiteral("\nPassword: ") + alicePublic +
           QStringLiteral("\nHash32: x\n"),
       true},
      {"crlf_and_blanks",
       QStringLiteral("  PrivateKey :  ") + alice + QStringLiteral(" \r\nPassword:") + alicePublic +
           QStringLiteral("\r\n"),
       true},
      {"only_private", QStringLiteral("PrivateKey: ") + alice, false},
      {"truncated_public",
       QStringLiteral("PrivateKey: ") + alice + QStringLiteral("\nPassword: ") + alicePublic.left(20), false},
      {"pair_that_does_not_match",
       QStringLiteral("PrivateKey: ") + alice + QStringLiteral("\nPassword: ") + alice, false},
      {"binary", QStringLiteral("PrivateKey: \x01\x02\nPassword: \x03"), false},
      {"error_text", QStringLiteral("xray: command not found"), false},
  };
  for (const auto& c : cases) {
    try {
      const auto [privateKey, publicKey] = parseDeploymentKeys(c.output);
      EXPECT_TRUE(c.parses) << c.what;
      EXPECT_EQ(privateKey, alice) << c.what;
      EXPECT_EQ(publicKey, alicePublic) << c.what;
    } catch (const FormatError& error) {
      EXPECT_FALSE(c.parses) << c.what;
      EXPECT_STREQ(error.what(), "Cannot parse Xray keys") << c.what;
    }
  }
  // WireGuard takes standard base64, so "_" becomes "/" and one "=" pads the 43 characters to 44.
  EXPECT_EQ(deploymentWireGuardKey(alicePublic),
            QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="));
}

TEST(DeploymentCommands, NextWireGuardAddress) {
  DeploymentServer server = readyServer();
  // With no client yet the first address is .2.
  EXPECT_EQ(deploymentNextWireGuardAddress(server), QStringLiteral("10.66.0.2"));
  for (const char* address : {"10.66.0.2", "10.66.0.3"}) {
    DeploymentLink link = makeLink(DeploymentProtocol::wireguard, QString::fromLatin1(address), 51820);
    link.clientAddress = QString::fromLatin1(address);
    server.links.push_back(link);
  }
  EXPECT_EQ(deploymentNextWireGuardAddress(server), QStringLiteral("10.66.0.4"));
  server.links.clear();
  for (int i = 2; i <= 255; ++i) {
    DeploymentLink link = makeLink(DeploymentProtocol::wireguard, QString::number(i), 51820);
    link.clientAddress = QStringLiteral("10.66.0.%1").arg(i);
    server.links.push_back(link);
  }
  EXPECT_EQ(deploymentNextWireGuardAddress(server), QStringLiteral("10.66.1.0"));
}

// The installer runs only with the configured digest; file addresses keep the
// test on this machine.
TEST(DeploymentCommands, InstallerIsCheckedBeforeItRuns) {
  // An empty URL and a digest that is not 64 hex digits are both refused before a command exists.
  EXPECT_THROW(DeploymentCommands::install(QString(), QString(64, QLatin1Char('0'))),
               deployment::DeploymentStateError);
  EXPECT_THROW(DeploymentCommands::install(QStringLiteral("https://x/i.sh"), QStringLiteral("abc")),
               deployment::DeploymentStateError);
  // Within the single quotes $(id) stays plain text; only the quote in the URL needs the close and
  // reopen sequence.
  const QString command =
      DeploymentCommands::install(QStringLiteral("https://x/i'$(id).sh"), QString(64, QLatin1Char('0')));
  EXPECT_TRUE(command.startsWith(
      QStringLiteral("ZELK_INSTALLER_URL='https://x/i'\"'\"'$(id).sh'\nZELK_INSTALLER_SHA256=")));

  QTemporaryDir dir;
  // The installer's sole effect is to create this file, so its existence tells whether the
  // installer ran.
  const QString marker = dir.filePath(QStringLiteral("ran"));
  QFile installer(dir.filePath(QStringLiteral("installer.sh")));
  ASSERT_TRUE(installer.open(QIODevice::WriteOnly));
  installer.write(("touch '" + marker + "'\n").toUtf8());
  installer.close();
  QFile xray(dir.filePath(QStringLiteral("xray")));
  ASSERT_TRUE(xray.open(QIODevice::WriteOnly));
  // Stands in for the installed program, so the version output can be checked without installing
  // anything.
  xray.write("#!/bin/sh\necho 'Xray 26.3.27'\n");
  xray.close();
  xray.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  // Read back only after the close above, so the digest covers the bytes that are really on disk.
  installer.open(QIODevice::ReadOnly);
  const QString digest =
      QString::fromLatin1(QCryptographicHash::hash(installer.readAll(), QCryptographicHash::Sha256).toHex());
  const QString script = DeploymentCommands::script(QStringLiteral("install.sh"));
  // The wrong digest has to come first: the marker left by a successful run would make the check
  // for its absence fail.
  for (const bool right : {false, true}) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The temporary directory goes in front, so its xray is found before one installed on this
    // machine.
    environment.insert(QStringLiteral("PATH"),
                       dir.path() + QStringLiteral(":") + environment.value(QStringLiteral("PATH")));
    process.setProcessEnvironment(environment);
    // Same two assignments that install() writes ahead of the script, with a file address in place
    // of https.
    const QString prefix = QStringLiteral("ZELK_INSTALLER_URL=") +
                           deploymentShellQuote(QStringLiteral("file://") + installer.fileName()) +
                           QStringLiteral("\nZELK_INSTALLER_SHA256=") +
                           (right ? digest : QString(64, QLatin1Char('0'))) + QLatin1Char('\n');
    process.start(QStringLiteral("sh"), {QStringLiteral("-c"), prefix + script});
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    if (right) {
      EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
      EXPECT_TRUE(output.contains(QStringLiteral("Xray 26.3.27")));
      EXPECT_TRUE(QFile::exists(marker));
    } else {
      EXPECT_EQ(process.exitCode(), 21);
      // The whole output is compared, so the script must stop at the mismatch and not go on to
      // print a version.
      EXPECT_EQ(output, QStringLiteral("Xray installer checksum mismatch\n"));
      EXPECT_FALSE(QFile::exists(marker));
    }
  }
}

}  // namespace
}  // namespace zelk
