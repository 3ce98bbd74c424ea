#include "core/storage/secure_file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

// The Windows build replaces files through Qt, which uses MoveFileEx.
namespace zelk {

namespace {

QString describe(const QString& what, const QString& path, int code) {
  return QStringLiteral("%1 %2 (error %3)").arg(what, path).arg(code);
}

}  // namespace

FileIoError::FileIoError(const QString& what, const QString& path, int code)
    : std::runtime_error(describe(what, path, code).toStdString()), m_path(path), m_code(code) {}

void makePrivateFolder(const QString& path) {
  // On Windows the profile folders are already private to the user.
  if (!QDir().mkpath(path)) throw FileIoError(QStringLiteral("Cannot create folder"), path, 0);
}

void writeFileAtomically(const QString& path, const QByteArray& data) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw FileIoError(QStringLiteral("Cannot create"), path, file.error());
  if (file.write(data) != data.size()) throw FileIoError(QStringLiteral("Cannot write"), path, file.error());
  if (!file.commit()) throw FileIoError(QStringLiteral("Cannot replace"), path, file.error());
}

void createPrivateFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    throw FileIoError(QStringLiteral("Cannot create"), path, file.error());
  }
}

QByteArray readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // Callers tell "not there yet" from "there but unreadable" by ENOENT, as
    // on Linux: a first start has no store, and that must not fail a save.
    const int code = QFileInfo::exists(path) ? static_cast<int>(file.error()) : ENOENT;
    throw FileIoError(QStringLiteral("Cannot open"), path, code);
  }
  return file.readAll();
}

QString moveFileAside(const QString& path, const QString& suffix) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const QString to = path + suffix + (attempt == 0 ? QString() : QStringLiteral("-%1").arg(attempt));
    if (QFileInfo::exists(to)) continue;
    if (QFile::rename(path, to)) return to;
    throw FileIoError(QStringLiteral("Cannot move aside"), path, 0);
  }
  throw FileIoError(QStringLiteral("Cannot move aside"), path, 0);
}

}  // namespace zelk
