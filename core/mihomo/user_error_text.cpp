#include "core/mihomo/user_error_text.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/api/api_exception.h"
#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "core/mihomo/mihomo_exceptions.h"

namespace zelk {

namespace {

struct KnownMessage {
  const char* chinese;  // the message as the core control raises it
  const char* english;
  const char* translatedChinese;  // what a Chinese UI shows; null keeps the message
};

// The fixed messages of the core control that reach the user. Their Chinese
// wording is what the code raises (and logs); the user reads them in the UI
// language.
constexpr KnownMessage kKnownMessages[] = {
    {"Mihomo 内核意外退出", "The proxy core stopped unexpectedly", "代理内核意外退出"},
    {"实际代理模式与已激活策略不一致", "The proxy core's mode differs from the active policy", nullptr},
    {"TUN 网卡或接管路由已失效", "The TUN device or its routes stopped working", nullptr},
    {"实际 TUN 状态与设置不一致", "TUN is running although it is switched off", nullptr},
    {"实际代理出口与所选节点不一致", "The proxy core is using another node than the one selected", nullptr},
    {"代理连接流已满", "The proxy connection has too many open streams", nullptr},
    {"系统代理设置已失效", "The system proxy setting was lost", nullptr},
    {"系统代理已被其他程序修改，请关闭冲突的代理后重新连接",
     "Another program changed the system proxy. Close the conflicting proxy and reconnect.", nullptr},
    {"代理出口检测失败", "No traffic gets through the selected node", nullptr},
    {"mihomo 未运行，无法热更新", "The proxy core is not running; connect first", "代理内核未运行，请先连接"},
    {"Mihomo 未运行，规则将在下次连接时生效",
     "The proxy core is not running; the rules apply on the next connection",
     "代理内核未运行，规则将在下次连接时生效"},
    {"当前 Mihomo 配置无法热更新", "The running configuration cannot be changed in place; reconnect",
     "当前代理配置无法热更新，请重新连接"},
    {"当前 Mihomo 配置缺少规则列表", "The running configuration has no rules; reconnect",
     "当前代理配置缺少规则列表，请重新连接"},
    {"Mihomo 已经在运行", "The proxy core is already running", "代理内核已经在运行"},
    {"Mihomo 配置文件尚未创建", "The proxy core has no configuration yet; connect first",
     "代理内核配置尚未创建，请先连接"},
    {"配置路径不可用", "The configuration file is not available; reconnect", "配置文件不可用，请重新连接"},
    {"未找到 Mihomo 内核。请重新安装完整桌面包。",
     "The proxy core is missing. Reinstall the full desktop package.",
     "未找到代理内核。请重新安装完整桌面包。"},
    {"未找到 Mihomo 内核，无法执行真连接检测。", "The proxy core is missing, so nodes cannot be tested.",
     "未找到代理内核，无法检测节点。"},
    {"Mihomo 启动后立即退出", "The proxy core exited right after it started", "代理内核启动后立即退出"},
    {"Invalid Mihomo runtime configuration", "The proxy core reported an invalid configuration",
     "代理内核返回的运行配置无效"},
    {"Invalid group connection test result", "The proxy core reported an invalid group test result",
     "代理内核返回的节点组检测结果无效"},
};

// Messages that carry a detail after a fixed start.
constexpr KnownMessage kKnownPrefixes[] = {
    {"Mihomo Controller 未就绪: ", "The proxy core did not become ready: ", "代理内核未就绪："},
    {"无法启动 Mihomo: ", "The proxy core could not be started: ", "无法启动代理内核："},
};

QString pickKnown(const KnownMessage& known) {
  const QString chinese =
      QString::fromUtf8(known.translatedChinese ? known.translatedChinese : known.chinese);
  return AppI18n::pickCurrent(QString::fromUtf8(known.english), chinese);
}

QString coreNotAnswering(const QString& detail) {
  return AppI18n::pickCurrent(QStringLiteral("The proxy core did not answer: "),
                              QStringLiteral("代理内核没有响应：")) +
         detail;
}

// The msg value of a logfmt line ("... level=fatal msg=\"...\""), unescaped.
QString logMessage(const QString& line) {
  static const QRegularExpression quoted(QStringLiteral("\\bmsg=\"((?:[^\"\\\\]|\\\\.)*)\""));
  static const QRegularExpression bare(QStringLiteral("\\bmsg=(\\S+)"));
  QRegularExpressionMatch match = quoted.match(line);
  if (match.hasMatch()) {
    QString text = match.captured(1);
    text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
    text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return text;
  }
  match = bare.match(line);
  return match.hasMatch() ? match.captured(1) : QString();
}

// The output of a core that ended at start-up, as the supervisor passes it
// on: the user gets the last fatal or error message, framed.
std::optional<QString> coreOutputText(const QString& text) {
  if (!text.contains(QLatin1String("level=")) || !text.contains(QLatin1String("msg="))) return std::nullopt;
  const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QString message;
  for (auto it = lines.crbegin(); it != lines.crend() && message.isEmpty(); ++it) {
    if (it->contains(QLatin1String("level=fatal")) || it->contains(QLatin1String("level=error")))
      message = logMessage(*it);
  }
  for (auto it = lines.crbegin(); it != lines.crend() && message.isEmpty(); ++it) message = logMessage(*it);
  if (message.isEmpty()) return std::nullopt;
  const QString parseError = QStringLiteral("Parse config error: ");
  if (message.startsWith(parseError)) {
    return AppI18n::pickCurrent(QStringLiteral("The proxy core rejected the connection settings: "),
                                QStringLiteral("代理内核拒绝了连接配置：")) +
           message.mid(parseError.size());
  }
  return AppI18n::pickCurrent(QStringLiteral("The proxy core stopped at start-up: "),
                              QStringLiteral("代理内核启动时退出：")) +
         message;
}

// A message of the core control in the UI language.
QString translatedMessage(const QString& message) {
  const QString trimmed = message.trimmed();
  for (const KnownMessage& known : kKnownMessages) {
    if (trimmed == QString::fromUtf8(known.chinese)) return pickKnown(known);
  }
  for (const KnownMessage& known : kKnownPrefixes) {
    const QString prefix = QString::fromUtf8(known.chinese);
    if (trimmed.startsWith(prefix)) return pickKnown(known) + trimmed.mid(prefix.size());
  }
  if (std::optional<QString> core = coreOutputText(trimmed)) return *core;
  return trimmed;
}

// The message inside "MihomoException: <message> (cause=<cause>)".
QString mihomoMessage(const QString& text) {
  QString message = text.mid(QStringLiteral("MihomoException: ").size());
  const qsizetype cause = message.indexOf(QLatin1String(" (cause="));
  if (cause >= 0 && message.endsWith(QLatin1Char(')'))) message.truncate(cause);
  return message;
}

}  // namespace

QString userFailureText(const QString& failureText) {
  if (failureText.startsWith(QLatin1String("MihomoException: ")))
    return translatedMessage(mihomoMessage(failureText));
  static const QRegularExpression api(QStringLiteral("^ApiException\\(code=-?\\d+, message=(.*)\\)$"),
                                      QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch match = api.match(failureText);
  if (match.hasMatch()) return match.captured(1);
  return translatedMessage(failureText);
}

QString logFailureText(const QString& failureText) {
  const QString prefix = QStringLiteral("MihomoException: ");
  if (!failureText.startsWith(prefix)) return translatedMessage(failureText);
  const QString message = mihomoMessage(failureText);
  return prefix + translatedMessage(message) + failureText.mid(prefix.size() + message.size());
}

QString userErrorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const MihomoApiException& e) {
    const QString translated = translatedMessage(e.message());
    // A request the controller never answered: say whose answer is missing.
    if (translated == e.message().trimmed() && !e.statusCode()) return coreNotAnswering(translated);
    return translated;
  } catch (const MihomoException& e) {
    return translatedMessage(e.message());
  } catch (const ConnectionHealthException& e) {
    return translatedMessage(e.message());
  } catch (const ApiException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return userFailureText(QString::fromUtf8(e.what()));
  } catch (...) {
    return AppI18n::pickCurrent(QStringLiteral("Unknown error"), QStringLiteral("未知错误"));
  }
}

QString loggedUserErrorText(const std::exception_ptr& error, const QString& context) {
  if (!error) return {};
  ConnectionLog::instance().record(LogLevel::Error, QStringLiteral("connection"),
                                   context + QStringLiteral(": ") + logFailureText(errorText(error)));
  return userErrorText(error);
}

QString nodeNotAnsweringText(const QString& nodeName) {
  return AppI18n::pickCurrent(QStringLiteral("{name} is not answering"), QStringLiteral("{name} 没有响应"))
      .replace(QStringLiteral("{name}"), nodeName);
}

}  // namespace zelk
