#include "core/diagnostics/redactor.h"

#include <QRegularExpression>
#include <QUrl>

namespace zelk {

namespace {

// None of these patterns nests quantifiers, and each repeated class is disjoint
// from what follows it, so matching stays linear on megabytes of text.
const QRegularExpression& pattern(int index) {
  using O = QRegularExpression;
  static const QRegularExpression patterns[] = {
      // Terminal colour and control sequences.
      O(QStringLiteral(R"(\x1B\[[0-?]*[ -/]*[@-~])")),
      // Share links of every scheme the client reads (http and https links are
      // handled below, so that ordinary web addresses keep scheme and host).
      O(QStringLiteral(
            R"((?:ss|ssr|vmess|vless|trojan|hysteria2?|hy2|tuic|socks5?|snell|anytls|mieru|sudoku|)"
            R"(masque|trusttunnel|ssh|wireguard|wg)://[^\s"<>]+)"),
        O::CaseInsensitiveOption),
      O(QStringLiteral(R"((https?://)[^\s/@]+@)"), O::CaseInsensitiveOption),
      O(QStringLiteral(R"((?:Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)"), O::CaseInsensitiveOption),
      // Secret-bearing keys, including the key material and passwords of the
      // protocols the client configures (private keys, pre-shared keys, uuids).
      O(QStringLiteral(R"((["']?(?:password|passwd|secret|token|access_token|refresh_token|api[_-]?key|)"
                       R"(authorization|private[ _-]?key|passphrase|pre[ _-]?shared[ _-]?key|psk|uuid|)"
                       R"(obfs[ _-]?password)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s&,;]+))"),
        O::CaseInsensitiveOption),
      O(QStringLiteral(R"(Bearer\s+[A-Za-z0-9._~+/=-]+)"), O::CaseInsensitiveOption),
      O(QStringLiteral(R"(https?://[^\s"<>]+)"), O::CaseInsensitiveOption),
      // A PEM private key spans many lines, so the key-value rule above would
      // only catch its first word; the block goes whole, to its end or the text's.
      O(QStringLiteral(
            R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$))"),
        O::CaseInsensitiveOption),
  };
  return patterns[index];
}

// The matcher refuses text that is not well-formed UTF-16 and then reports "no
// match", which would let a secret through unredacted; lone surrogates become
// U+FFFD first (they could not be written to the UTF-8 log file anyway).
QString wellFormed(const QString& text) {
  QString out;
  bool changed = false;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    const bool paired = c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate();
    const bool lone = !paired && c.isSurrogate();
    if (lone && !changed) {
      changed = true;
      out.reserve(n);
      out.append(QStringView(text).left(i));
    }
    if (changed) {
      if (paired) {
        out.append(c);
        out.append(text.at(i + 1));
      } else {
        out.append(lone ? QChar(QChar::ReplacementCharacter) : c);
      }
    }
    if (paired) ++i;
  }
  return changed ? out : text;
}

QString shortenedUrl(const QString& matched) {
  const QUrl url(matched, QUrl::TolerantMode);
  if (!url.isValid() || url.scheme().isEmpty()) return QStringLiteral("[URL redacted]");
  QString host = url.host();
  if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
  return url.scheme() + QStringLiteral("://") + host + QStringLiteral("/[redacted]");
}

}  // namespace

QString Redactor::redact(const QString& input) {
  QString text = wellFormed(input);
  text.replace(pattern(0), QString());
  text.replace(pattern(7), QStringLiteral("[redacted]"));
  text.replace(pattern(1), QStringLiteral("[proxy link redacted]"));
  text.replace(pattern(2), QStringLiteral("\\1[redacted]@"));
  text.replace(pattern(3), QStringLiteral("[credentials redacted]"));
  text.replace(pattern(4), QStringLiteral("\\1[redacted]"));
  text.replace(pattern(5), QStringLiteral("Bearer [redacted]"));

  // Web addresses keep scheme and host; the path and query may carry secrets.
  QString out;
  qsizetype last = 0;
  auto it = pattern(6).globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    if (out.isNull()) out.reserve(text.size());
    out += QStringView(text).mid(last, m.capturedStart() - last);
    out += shortenedUrl(m.captured());
    last = m.capturedEnd();
  }
  if (out.isNull()) return text;
  out += QStringView(text).mid(last);
  return out;
}

}  // namespace zelk
