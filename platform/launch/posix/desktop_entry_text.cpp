#include "platform/launch/posix/desktop_entry_text.h"

namespace zelk::posix {

QString desktopEntryEscape(const QString& value) {
  QString out;
  out.reserve(value.size() + 8);
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    if (c == QLatin1Char('\\'))
      out += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n'))
      out += QStringLiteral("\\n");
    else if (c == QLatin1Char('\t'))
      out += QStringLiteral("\\t");
    else if (c == QLatin1Char('\r'))
      out += QStringLiteral("\\r");
    else if (c == QLatin1Char(' ') && i == 0)
      out += QStringLiteral("\\s");
    else
      out += c;
  }
  return out;
}

QString desktopEntryUnescape(const QString& value) {
  QString out;
  out.reserve(value.size());
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] != QLatin1Char('\\') || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const QChar next = value[++i];
    if (next == QLatin1Char('s'))
      out += QLatin1Char(' ');
    else if (next == QLatin1Char('n'))
      out += QLatin1Char('\n');
    else if (next == QLatin1Char('t'))
      out += QLatin1Char('\t');
    else if (next == QLatin1Char('r'))
      out += QLatin1Char('\r');
    else if (next == QLatin1Char('\\'))
      out += QLatin1Char('\\');
    else  // not an escape of string values: kept as written
      out += QLatin1Char('\\'), out += next;
  }
  return out;
}

QString desktopExecArgument(const QString& path) {
  QString out = QStringLiteral("\"");
  for (const QChar c : path) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      out += QLatin1Char('\\'), out += c;
    else if (c == QLatin1Char('%'))
      out += QStringLiteral("%%");
    else
      out += c;
  }
  return out + QLatin1Char('"');
}

std::optional<QString> desktopExecProgram(const QString& exec) {
  QString word;
  qsizetype i = 0;
  if (exec.startsWith(QLatin1Char('"'))) {
    for (i = 1; i < exec.size(); ++i) {
      const QChar c = exec[i];
      if (c == QLatin1Char('\\')) {
        if (i + 1 == exec.size()) return std::nullopt;
        const QChar next = exec[++i];
        if (next != QLatin1Char('"') && next != QLatin1Char('`') && next != QLatin1Char('$') &&
            next != QLatin1Char('\\'))
          return std::nullopt;
        word += next;
      } else if (c == QLatin1Char('"')) {
        break;
      } else if (c == QLatin1Char('%')) {
        if (i + 1 == exec.size() || exec[i + 1] != QLatin1Char('%')) return std::nullopt;
        word += c;
        ++i;
      } else {
        word += c;
      }
    }
    if (i != exec.size() - 1) return std::nullopt;  // unterminated, or more after the quote
    return word;
  }
  for (; i < exec.size(); ++i) {
    const QChar c = exec[i];
    // Unquoted, these would need quoting or start a second argument.
    if (c.isSpace() || QStringLiteral("\"'\\><~|&;$*?#()`").contains(c)) return std::nullopt;
    if (c == QLatin1Char('%')) {
      if (i + 1 == exec.size() || exec[i + 1] != QLatin1Char('%')) return std::nullopt;
      ++i;
    }
    word += c;
  }
  if (word.isEmpty()) return std::nullopt;
  return word;
}

}  // namespace zelk::posix
