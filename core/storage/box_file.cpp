/*
 * Builds the text of file errors as operation, path and reason, and gives files a default
 * whole-file read that copies through readAll.
 */
#include "core/storage/box_file.h"

#include <cstring>

#include "core/storage/box_error.h"

namespace zelk {

BoxFileError::BoxFileError(const QString& operation, const QString& path, int errorNumber)
    : BoxFileError(operation, path, errorNumber, QString::fromLocal8Bit(std::strerror(errorNumber))) {}

BoxFileError::BoxFileError(const QString& operation, const QString& path, int errorNumber,
                           const QString& reason)
    : BoxError((operation + QStringLiteral(" ") + path + QStringLiteral(": ") + reason).toStdString()),
      m_path(path),
      m_errorNumber(errorNumber) {}

BoxFileBytes BoxFile::readWhole() {
  // The view points into this array, so the result shares its ownership and the bytes outlive the
  // call.
  auto content = std::make_shared<const QByteArray>(readAll());
  return {std::string_view(content->constData(), static_cast<std::size_t>(content->size())), content};
}

}  // namespace zelk
