#include "core/diagnostics/redactor.h"

#include <QRegularExpression>
#include <QUrl>

namespace zelk {

namespace {

// None of these patterns nests quantifiers and each repeated class is disjoint
// from what follows it (the key block, once begun, runs to its end or the
// text's), so matching stays linear on megabytes of text.
struct Patterns {
  using O = QRegularExpression;
  static constexpr auto I = O::CaseInsensitiveOption;

  // Terminal colour and control sequences.
  O terminal{QStringLiteral(R"(\x1B\[[0-?]*[ -/]*[@-~])")};
  // A PEM private key spans many lines, so the key-value rule would only catch
  // its first word; the block goes whole.
  O keyBlock{QStringLiteral(
                 R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$))"),
             I};
  // Share links of every scheme the client reads (http and https links are
  // left to the rules below, so that ordinary web addresses keep scheme and host).
  O shareLink{
      QStringLiteral(R"((?:ss|ssr|vmess|vless|trojan|hysteria2?|hy2|tuic|socks5?|snell|anytls|mieru|sudoku|)"
                     R"(masque|trusttunnel|ssh|wireguard|wg)://[^\s"<>]+)"),
      I};
  O urlUser{QStringLiteral(R"((https?://)[^\s/@]+@)"), I};
  O credentials{QStringLiteral(R"((?:Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)"), I};
  // Secret-bearing keys, including the key material and passwords of the
  // protocols the client configures (private keys, pre-shared keys, uuids).
  O secretValue{
      QStringLiteral(R"((["']?(?:password|passwd|secret|token|access_token|refresh_token|api[_-]?key|)"
                     R"(authorization|private[ _-]?key|passphrase|pre[ _-]?shared[ _-]?key|psk|uuid|)"
                     R"(obfs[ _-]?password)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s&,;]+))"),
      I};
  O bearer{QStringLiteral(R"(Bearer\s+[A-Za-z0-9._~+/=-]+)"), I};
  O webAddress{QStringLiteral(R"(https?://[^\s"<>]+)"), I};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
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
  const Patterns& p = patterns();
  text.replace(p.terminal, QString());
  text.replace(p.keyBlock, QStringLiteral("[redacted]"));
  text.replace(p.shareLink, QStringLiteral("[proxy link redacted]"));
  text.replace(p.urlUser, QStringLiteral("\\1[redacted]@"));
  text.replace(p.credentials, QStringLiteral("[credentials redacted]"));
  text.replace(p.secretValue, QStringLiteral("\\1[redacted]"));
  text.replace(p.bearer, QStringLiteral("Bearer [redacted]"));

  // Web addresses keep scheme and host; the path and query may carry secrets.
  auto it = p.webAddress.globalMatch(text);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype last = 0;
  while (it.hasNext()) {
    const auto m = it.next();
    out += QStringView(text).mid(last, m.capturedStart() - last);
    out += shortenedUrl(m.captured());
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

}  // namespace zelk
