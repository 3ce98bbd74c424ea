#include "platform/posix/kde_proxy_settings.h"

#include <array>
#include <stdexcept>

#include <QStandardPaths>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/base/text.h"
#include "core/i18n/app_i18n.h"
#include "platform/posix/program_run.h"

namespace zelk {

namespace {

using nlohmann::ordered_json;

constexpr Millis kKdeToolRunLimit{10000};
const char* const kTypeKey = "ProxyType";
const char* const kScriptKey = "Proxy Config Script";
const char* const kExceptionsKey = "NoProxyFor";
// A std::array: GCC 12 cannot keep a plain array range in a coroutine frame.
constexpr std::array<const char*, 3> kKdeSchemes = {"http", "https", "socks"};

QString keyOf(const char* scheme) { return QLatin1String(scheme) + QStringLiteral("Proxy"); }

bool isOwnValue(const QString& name) {
  return name != kProxyEnableValue && name != kProxyServerValue && name != kProxyOverrideValue;
}

// "http://host port" (as Plasma's settings page writes it) or "host:port"
// into "host:port"; empty when unset.
QString kdeEndpointOf(QString text) {
  text = text.trimmed();
  const qsizetype scheme = text.indexOf(QLatin1String("://"));
  if (scheme >= 0) text = text.mid(scheme + 3);
  const qsizetype blank = text.lastIndexOf(QLatin1Char(' '));
  if (blank > 0) text = text.left(blank).trimmed() + QLatin1Char(':') + text.mid(blank + 1).trimmed();
  return text;
}

// "host:port" (or "[v6]:port") into Plasma's "<scheme>://host port".
QString kdeValue(const char* scheme, const QString& endpoint) {
  const QString trimmed = endpoint.trimmed();
  if (trimmed.isEmpty()) return {};
  const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
  bool ok = false;
  const int port = colon > 0 ? trimmed.mid(colon + 1).toInt(&ok) : 0;
  if (!ok || port < 1 || port > 65535)
    throw std::invalid_argument("not a proxy address: " + toUtf8(endpoint));
  return QLatin1String(scheme) + QStringLiteral("://") + trimmed.left(colon) + QLatin1Char(' ') +
         QString::number(port);
}

}  // namespace

KdeProxySettings::KdeProxySettings(QString writeProgram, QString readProgram,
                                   std::shared_ptr<FileProxySettings> ownValues)
    : m_writeProgram(std::move(writeProgram)),
      m_readProgram(std::move(readProgram)),
      m_ownValues(std::move(ownValues)) {}

std::pair<QString, QString> KdeProxySettings::findPrograms() {
  if (!qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("KDE"), Qt::CaseInsensitive))
    return {};
  for (const char* version : {"6", "5"}) {
    const QString write =
        QStandardPaths::findExecutable(QStringLiteral("kwriteconfig") + QLatin1String(version));
    const QString read =
        QStandardPaths::findExecutable(QStringLiteral("kreadconfig") + QLatin1String(version));
    if (!write.isEmpty() && !read.isEmpty()) return {write, read};
  }
  return {};
}

QCoro::Task<QString> KdeProxySettings::run(QString program, QStringList arguments) {
  auto runningProgram = runProgram(std::move(program), std::move(arguments), kKdeToolRunLimit);
  const ProgramRun run = co_await runningProgram;
  if (!run.finished) throw std::runtime_error("KDE settings tool did not run: " + toUtf8(run.errorString));
  if (!run.normalExit || run.exitCode != 0) {
    throw std::runtime_error("KDE settings tool failed: " + toUtf8(QString::fromUtf8(run.errors).trimmed()));
  }
  co_return QString::fromUtf8(run.output);
}

QCoro::Task<QString> KdeProxySettings::readKey(QString key) {
  const QStringList arguments = QStringList()
                                << QStringLiteral("--file") << QStringLiteral("kioslaverc")
                                << QStringLiteral("--group") << group() << QStringLiteral("--key") << key;
  auto runningMReadProgram = run(m_readProgram, arguments);
  const QString output = co_await runningMReadProgram;
  QString value = output;
  if (value.endsWith(QLatin1Char('\n'))) value.chop(1);
  co_return value;
}

QCoro::Task<> KdeProxySettings::writeKey(QString key, QString value) {
  QStringList arguments = QStringList()
                          << QStringLiteral("--file") << QStringLiteral("kioslaverc")
                          << QStringLiteral("--group") << group() << QStringLiteral("--key") << key;
  if (value.isEmpty()) {
    arguments << QStringLiteral("--delete");
  } else {
    arguments << value;
  }
  auto runningMWriteProgram = run(m_writeProgram, arguments);
  co_await runningMWriteProgram;
}

QCoro::Task<ProxySettingValue> KdeProxySettings::read(QString name) {
  if (isOwnValue(name)) co_return m_ownValues->readNow(name);
  if (name == kProxyEnableValue) {
    auto readingKeyQLatin1String = readKey(QLatin1String(kTypeKey));
    const QString type = co_await readingKeyQLatin1String;
    co_return qint64{type.trimmed() == QLatin1String("1") ? 1 : 0};
  }
  if (name == kProxyOverrideValue) {
    auto readingKeyQLatin1String2 = readKey(QLatin1String(kExceptionsKey));
    const QString list = co_await readingKeyQLatin1String2;
    QStringList hosts;
    for (const QString& host : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      if (!host.trimmed().isEmpty()) hosts << host.trimmed();
    }
    co_return hosts.join(QLatin1Char(';'));
  }
  QStringList endpoints;
  for (const char* scheme : kKdeSchemes) {
    auto readingKeyKeyOf = readKey(keyOf(scheme));
    const QString value = co_await readingKeyKeyOf;
    endpoints << kdeEndpointOf(value);
  }
  if (endpoints.join(QString()).isEmpty()) co_return ProxySettingValue{};
  if (endpoints[0] == endpoints[1] && endpoints[0] == endpoints[2]) co_return endpoints[0];
  QStringList parts;
  for (int i = 0; i < 3; ++i) {
    if (!endpoints[i].isEmpty()) parts << QLatin1String(kKdeSchemes[i]) + QLatin1Char('=') + endpoints[i];
  }
  co_return parts.join(QLatin1Char(';'));
}

QCoro::Task<> KdeProxySettings::write(QString name, ProxySettingValue value) {
  if (isOwnValue(name)) {
    m_ownValues->writeNow(name, value);
    co_return;
  }
  const QString* text = textOf(value);
  if (name == kProxyEnableValue) {
    const qint64* on = integerOf(value);
    if (on != nullptr && *on != 0) {
      auto writingKeyQLatin1String = writeKey(QLatin1String(kTypeKey), QStringLiteral("1"));
      co_await writingKeyQLatin1String;
    } else {
      // The value only speaks of the manual proxy; another type stays.
      auto readingKeyQLatin1String3 = readKey(QLatin1String(kTypeKey));
      const QString type = co_await readingKeyQLatin1String3;
      if (type.trimmed() == QLatin1String("1")) {
        auto writingKeyQLatin1String2 = writeKey(QLatin1String(kTypeKey), QStringLiteral("0"));
        co_await writingKeyQLatin1String2;
      }
    }
    co_return;
  }
  if (name == kProxyOverrideValue) {
    QStringList hosts;
    if (text != nullptr) {
      for (const QString& host : text->split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!host.trimmed().isEmpty()) hosts << host.trimmed();
      }
    }
    auto writingKeyQLatin1String3 = writeKey(QLatin1String(kExceptionsKey), hosts.join(QLatin1Char(',')));
    co_await writingKeyQLatin1String3;
    co_return;
  }
  // "host:port" for all three, or "http=...;https=...;socks=...".
  std::array<QString, 3> wanted;
  if (text != nullptr && !text->contains(QLatin1Char('='))) {
    for (int i = 0; i < 3; ++i) wanted[i] = kdeValue(kKdeSchemes[i], *text);
  } else if (text != nullptr) {
    for (const QString& part : text->split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      const qsizetype eq = part.indexOf(QLatin1Char('='));
      if (eq < 0) throw std::invalid_argument("not a proxy address: " + toUtf8(part));
      const QString scheme = part.left(eq).trimmed().toLower();
      for (int i = 0; i < 3; ++i) {
        if (scheme == QLatin1String(kKdeSchemes[i])) wanted[i] = kdeValue(kKdeSchemes[i], part.mid(eq + 1));
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto writingKeyKeyOf = writeKey(keyOf(kKdeSchemes[i]), wanted[i]);
    co_await writingKeyKeyOf;
  }
}

QCoro::Task<> KdeProxySettings::notify() {
  // KIO's programs re-read their proxy settings on this signal; without a
  // session bus there is nobody to tell.
  const QString sender = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
  if (sender.isEmpty()) co_return;
  const QStringList arguments = QStringList()
                                << QStringLiteral("--session") << QStringLiteral("--type=signal")
                                << QStringLiteral("/KIO/Scheduler")
                                << QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration")
                                << QStringLiteral("string:");
  try {
    auto runningSender = run(sender, arguments);
    co_await runningSender;
  } catch (...) {
    // The settings are written; programs read them at their next start.
  }
}

QCoro::Task<ordered_json> KdeProxySettings::captureExtraState() {
  auto readingType = readKey(QLatin1String(kTypeKey));
  const QString type = co_await readingType;
  auto readingScript = readKey(QLatin1String(kScriptKey));
  const QString script = co_await readingScript;
  ordered_json extra = ordered_json::object();
  extra["kde"] = ordered_json{{"type", toUtf8(type.trimmed())}, {"script", toUtf8(script)}};
  co_return extra;
}

QCoro::Task<> KdeProxySettings::restoreExtraState(ordered_json savedState, bool proxyTurnedOff) {
  const auto saved = savedState.find("kde");
  if (saved == savedState.end() || !saved->is_object()) co_return;
  // The user switched our proxy off meanwhile: their choice of type stands.
  if (proxyTurnedOff) co_return;
  const auto type = saved->find("type");
  const auto script = saved->find("script");
  if (script != saved->end() && script->is_string()) {
    auto writingKeyQLatin1String4 = writeKey(QLatin1String(kScriptKey), fromUtf8(script->get<std::string>()));
    co_await writingKeyQLatin1String4;
  }
  if (type != saved->end() && type->is_string()) {
    QString wanted = fromUtf8(type->get<std::string>());
    // A manual proxy that pointed at our own endpoint is given back switched off.
    const auto previous = savedState.find("previous");
    if (wanted == QLatin1String("1") && previous != savedState.end() && previous->is_object()) {
      const auto enabled = previous->find("ProxyEnable");
      if (enabled != previous->end() && enabled->is_number_integer() && enabled->get<qint64>() == 0) {
        wanted = QStringLiteral("0");
      }
    }
    auto writingKeyQLatin1String5 = writeKey(QLatin1String(kTypeKey), wanted);
    co_await writingKeyQLatin1String5;
  }
}

UnsupportedDesktopProxySettings::UnsupportedDesktopProxySettings(std::shared_ptr<FileProxySettings> ownValues)
    : m_ownValues(std::move(ownValues)) {}

QCoro::Task<ProxySettingValue> UnsupportedDesktopProxySettings::read(QString name) {
  if (isOwnValue(name)) co_return m_ownValues->readNow(name);
  if (name == kProxyEnableValue) co_return qint64{0};
  co_return ProxySettingValue{};
}

QCoro::Task<> UnsupportedDesktopProxySettings::write(QString name, ProxySettingValue value) {
  if (isOwnValue(name)) {
    m_ownValues->writeNow(name, value);
    co_return;
  }
  // Turning off, or clearing, what is not there is no failure.
  const qint64* on = integerOf(value);
  const QString* text = textOf(value);
  const bool asksForProxy = (on != nullptr && *on != 0) ||
                            (text != nullptr && !text->trimmed().isEmpty() && name == kProxyServerValue);
  if (!asksForProxy) co_return;
  throw std::runtime_error(toUtf8(AppI18n::pickCurrent(
      QStringLiteral(
          "The system proxy is not supported on this desktop: set the proxy 127.0.0.1 and the mixed "
          "port in your programs by hand"),
      QStringLiteral("此桌面环境不支持系统代理：请在程序中手动设置代理 127.0.0.1 和混合端口"))));
}

}  // namespace zelk
