#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

#include <QString>

namespace zelk {

// Every failure of the box store derives from BoxError, so that the edge of a
// user action can catch the whole family at once.
class BoxError : public std::runtime_error {
 public:
  explicit BoxError(const std::string& message) : std::runtime_error(message) {}
};

// The operating system refused a file operation. During compaction this kind
// of failure is recoverable: the box keeps working on its old file.
class BoxFileError : public BoxError {
 public:
  // The reason is the system's text for the error number.
  BoxFileError(const QString& operation, const QString& path, int errorNumber);
  // For systems whose own error codes say more than the nearest errno value.
  BoxFileError(const QString& operation, const QString& path, int errorNumber, const QString& reason);
  const QString& path() const { return m_path; }
  int errorNumber() const { return m_errorNumber; }

 protected:
  BoxFileError(const std::string& message, const QString& path, int errorNumber)
      : BoxError(message), m_path(path), m_errorNumber(errorNumber) {}

 private:
  QString m_path;
  int m_errorNumber;
};

// The handle of an open box file stopped being valid while the box still
// counts as open: something outside the store closed it (an installer that
// shuts the program down does). Every later operation on that handle fails
// the same way, so callers that must not lose a write go elsewhere.
class BoxHandleClosedError : public BoxFileError {
 public:
  explicit BoxHandleClosedError(const QString& path)
      : BoxFileError(std::string("file closed"), path, EBADF) {}
};

// A frame whose checksum is right but whose key or value cannot be read, or a
// value that cannot be stored. Opening fails on it and leaves the file alone.
class BoxFormatError : public BoxError {
 public:
  using BoxError::BoxError;
};

// A box file with a frame whose checksum is right but whose content cannot be
// read: the file is whole, so cutting it would lose data. The opening fails
// and names the file, which the user may set aside to start with an empty box.
class BoxUnreadableError : public BoxFormatError {
 public:
  BoxUnreadableError(const QString& path, const std::string& detail)
      : BoxFormatError("box file " + path.toStdString() + " cannot be read: " + detail), m_path(path) {}
  const QString& path() const { return m_path; }

 private:
  QString m_path;
};

// Another process holds the lock of the box.
class BoxLockedError : public BoxError {
 public:
  using BoxError::BoxError;
};

// The box was closed; reads, writes and watches fail from then on.
class BoxClosedError : public BoxError {
 public:
  using BoxError::BoxError;
};

// A stored value is of another kind than the reader expects.
class BoxTypeError : public BoxError {
 public:
  using BoxError::BoxError;
};

}  // namespace zelk
