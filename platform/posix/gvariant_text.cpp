#include "platform/posix/gvariant_text.h"

namespace zelk::gvariant {

namespace {

// Reads one quoted string at `pos`, leaving `pos` after its closing quote.
std::optional<QString> readString(const QString& text, qsizetype& pos) {
  if (pos >= text.size()) return std::nullopt;
  const QChar quoteChar = text[pos];
  if (quoteChar != QLatin1Char('\'') && quoteChar != QLatin1Char('"')) return std::nullopt;
  QString out;
  for (++pos; pos < text.size(); ++pos) {
    const QChar c = text[pos];
    if (c == quoteChar) {
      ++pos;
      return out;
    }
    if (c != QLatin1Char('\\')) {
      out += c;
      continue;
    }
    if (++pos >= text.size()) return std::nullopt;
    const char16_t e = text[pos].unicode();
    switch (e) {
      case u'n':
        out += QLatin1Char('\n');
        break;
      case u't':
        out += QLatin1Char('\t');
        break;
      case u'r':
        out += QLatin1Char('\r');
        break;
      case u'a':
        out += QChar(0x07);
        break;
      case u'b':
        out += QChar(0x08);
        break;
      case u'f':
        out += QChar(0x0c);
        break;
      case u'v':
        out += QChar(0x0b);
        break;
      case u'u':
      case u'U': {
        const int digits = e == u'u' ? 4 : 8;
        if (pos + digits >= text.size()) return std::nullopt;
        bool ok = false;
        const uint code = text.mid(pos + 1, digits).toUInt(&ok, 16);
        if (!ok) return std::nullopt;
        const char32_t wide = code;
        out += QString::fromUcs4(&wide, 1);
        pos += digits;
        break;
      }
      default:
        out += text[pos];
        break;  // \\, \' and \" stand for themselves
    }
  }
  return std::nullopt;
}

void skipBlanks(const QString& text, qsizetype& pos) {
  while (pos < text.size() && text[pos].isSpace()) ++pos;
}

}  // namespace

QString quote(const QString& text) {
  QString out = QStringLiteral("'");
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'\\':
        out += QStringLiteral("\\\\");
        break;
      case u'\'':
        out += QStringLiteral("\\'");
        break;
      case u'\n':
        out += QStringLiteral("\\n");
        break;
      case u'\t':
        out += QStringLiteral("\\t");
        break;
      case u'\r':
        out += QStringLiteral("\\r");
        break;
      default:
        if (c.unicode() < 0x20) {
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  return out + QLatin1Char('\'');
}

QString stringArray(const QStringList& items) {
  // An empty array has no element to infer its type from.
  if (items.isEmpty()) return QStringLiteral("@as []");
  QStringList quoted;
  for (const QString& item : items) quoted << quote(item);
  return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::optional<QString> parseString(const QString& text) {
  qsizetype pos = 0;
  skipBlanks(text, pos);
  auto value = readString(text, pos);
  skipBlanks(text, pos);
  if (!value || pos != text.size()) return std::nullopt;
  return value;
}

std::optional<QStringList> parseStringArray(const QString& text) {
  QString body = text.trimmed();
  if (body.startsWith(QLatin1String("@as"))) body = body.mid(3).trimmed();
  qsizetype pos = 0;
  if (!body.startsWith(QLatin1Char('['))) return std::nullopt;
  ++pos;
  QStringList items;
  skipBlanks(body, pos);
  if (pos < body.size() && body[pos] == QLatin1Char(']')) {
    ++pos;
  } else {
    for (;;) {
      skipBlanks(body, pos);
      auto item = readString(body, pos);
      if (!item) return std::nullopt;
      items << *item;
      skipBlanks(body, pos);
      if (pos >= body.size()) return std::nullopt;
      if (body[pos] == QLatin1Char(']')) {
        ++pos;
        break;
      }
      if (body[pos] != QLatin1Char(',')) return std::nullopt;
      ++pos;
    }
  }
  if (pos != body.size()) return std::nullopt;
  return items;
}

std::optional<int> parseInt(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace zelk::gvariant
