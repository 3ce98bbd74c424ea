#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace zelk::test {

// The autostart entry "Zelk" in the test's own XDG_CONFIG_HOME.
inline QString autostartConfigHome() { return qEnvironmentVariable("XDG_CONFIG_HOME"); }
inline QString autostartEntryFile() {
  return autostartConfigHome() + QStringLiteral("/autostart/Zelk.desktop");
}

inline void writeAutostartEntry(const QByteArray& content) {
  QDir().mkpath(autostartConfigHome() + QStringLiteral("/autostart"));
  QFile file(autostartEntryFile());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(content);
}

inline QByteArray readAutostartEntry() {
  QFile file(autostartEntryFile());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace zelk::test
