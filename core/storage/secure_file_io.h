#pragma once

#include <stdexcept>
#include <string>

#include <QByteArray>
#include <QString>

namespace zelk {

// A file-system failure with the path and the system's reason.
class FileIoError : public std::runtime_error {
 public:
  FileIoError(const QString& what, const QString& path, int code);
  QString path() const { return m_path; }
  // errno on Linux, the Windows error code on Windows.
  int code() const { return m_code; }

 private:
  QString m_path;
  int m_code;
};

// Creates `path` and every missing parent. Folders created here are private to
// the user (0700); folders that already exist keep their mode. Throws FileIoError.
void makePrivateFolder(const QString& path);

// Writes `data` so that readers see either the old content or the new one, never
// a torn file: a temporary file in the same folder (created 0600), written and
// flushed to the disk, renamed over `path`, then the folder entry flushed too.
// A file that did not exist yet ends up 0600. Throws FileIoError.
void writeFileAtomically(const QString& path, const QByteArray& data);

// Creates a new, empty file private to the user (0600); fails when it exists.
void createPrivateFile(const QString& path);

// Reads the whole file. Throws FileIoError (code ENOENT when it is missing).
QByteArray readWholeFile(const QString& path);

// Moves `path` aside to `path` + `suffix` (adding "-1", "-2", ... when that name is
// taken) and returns the new path. Throws FileIoError.
QString moveFileAside(const QString& path, const QString& suffix);

}  // namespace zelk
