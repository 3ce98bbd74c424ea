#pragma once

#include <optional>

#include <QString>

namespace zelk::posix {

// A string value of a desktop entry: "\" written "\\", line breaks, tabs and
// carriage returns as "\n", "\t", "\r", a leading space as "\s".
QString desktopEntryEscape(const QString& value);
QString desktopEntryUnescape(const QString& value);

// The Exec argument naming `path`: always double-quoted, with '"', '`', '$'
// and '\' escaped by a backslash and '%' doubled, so that no character of the
// path reads as a field code or as shell syntax.
QString desktopExecArgument(const QString& path);
// The path of an Exec command that is exactly one argument (quoted or not),
// read by the same rules; none for anything else.
std::optional<QString> desktopExecProgram(const QString& exec);

}  // namespace zelk::posix
