/*
 * Creates throwaway keys and certificates for tests by running the openssl program inside a
 * temporary folder. Names are relative to that folder: a certificate called "x" leaves x.key and
 * x.crt there, which later calls and read() find by the same name. An issuer must therefore be
 * made before anything it signs. Failures are reported as GoogleTest failures, not as return
 * values.
 */
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace zelk::deploymenttest {

// Certificates made by the openssl program in a temporary folder.
class Pki {
 public:
  // A constructor and a function that returns a value cannot use the ASSERT macros, so here and in
  // read() a failure is recorded and execution goes on.
  Pki() { EXPECT_TRUE(m_dir.isValid()); }

  QString path(const QString& name) const { return m_dir.filePath(name); }
  QString read(const QString& name) const {
    QFile file(path(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return QString::fromUtf8(file.readAll());
  }
  // An ASSERT failure leaves only this helper; the calling test carries on unless it checks for
  // fatal failures.
  void write(const QString& name, const QString& text) const {
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
  }
  void openssl(QStringList arguments) const {
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    // Also fails when the program cannot be started, not just when it takes longer than 30
    // seconds.
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << arguments.join(QLatin1Char(' ')).toStdString() << "\n"
                                     << process.readAllStandardError().toStdString();
  }
  // A self-signed certificate for the subject alternative name.
  void selfSigned(const QString& name, const QString& san) const {
    openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
             QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
             QStringLiteral("/CN=test"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + san,
             QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
             name + QStringLiteral(".crt")});
  }
  // A certificate for `san` signed by the CA `issuer` (its .crt and .key).
  void issued(const QString& name, const QString& issuer, const QString& san, bool ca,
              const QString& start = {}, const QString& end = {}) const {
    // The key and the signing request come first; the extensions go in a separate file that is
    // applied when the issuer signs.
    openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
             QStringLiteral("-subj"), QStringLiteral("/CN=") + name, QStringLiteral("-keyout"),
             name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".csr")});
    // For a CA the san argument is ignored, because the conditional covers the whole
    // concatenation.
    write(name + QStringLiteral(".ext"),
          (ca ? QStringLiteral("basicConstraints=critical,CA:true\nkeyUsage=keyCertSign\n")
              : QStringLiteral("subjectAltName=") + san + QLatin1Char('\n')));
    // Without a start date the certificate is valid for 30 days from now, and end is ignored. With
    // a start date, end must be given too.
    if (start.isEmpty()) {
      openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
               name + QStringLiteral(".csr"), QStringLiteral("-CA"), issuer + QStringLiteral(".crt"),
               QStringLiteral("-CAkey"), issuer + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"),
               QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-extfile"),
               name + QStringLiteral(".ext"), QStringLiteral("-out"), name + QStringLiteral(".crt")});
      return;
    }
    // Explicit dates need the ca command and its small database.
    write(QStringLiteral("index.txt"), QString());
    // The paths are relative and rely on openssl running in the temporary folder. The index and
    // serial are rewritten on each call, so no earlier issue is remembered. The policy asks only
    // for a common name, which is all the request contains.
    write(QStringLiteral("ca.cnf"),
          QStringLiteral("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                         "default_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n"));
    write(QStringLiteral("serial"), QStringLiteral("01\n"));
    openssl({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"),
             QStringLiteral("ca.cnf"), QStringLiteral("-cert"), issuer + QStringLiteral(".crt"),
             QStringLiteral("-keyfile"), issuer + QStringLiteral(".key"), QStringLiteral("-in"),
             name + QStringLiteral(".csr"), QStringLiteral("-startdate"), start, QStringLiteral("-enddate"),
             end, QStringLiteral("-extfile"), name + QStringLiteral(".ext"), QStringLiteral("-notext"),
             QStringLiteral("-out"), name + QStringLiteral(".crt")});
  }

 private:
  // Deletes the folder when destroyed, so paths from path() are usable only while this object
  // lives.
  QTemporaryDir m_dir;
};

}  // namespace zelk::deploymenttest
