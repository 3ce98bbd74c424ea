#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QString>

#include "core/base/error_text.h"

namespace zelk {

// An error of the proxy core whose message reaches the user. Its text is
// "MihomoException: <message>" plus " (cause=<cause>)" when a cause is known;
// the subclasses keep that text so logs read the same whatever was thrown.
class MihomoException : public std::exception {
 public:
  explicit MihomoException(QString message, std::exception_ptr cause = nullptr)
      : m_message(std::move(message)), m_cause(std::move(cause)) {
    QString text = QStringLiteral("MihomoException: ") + m_message;
    if (m_cause) text += QStringLiteral(" (cause=") + errorText(m_cause) + QLatin1Char(')');
    m_text = text.toStdString();
  }

  const QString& message() const { return m_message; }
  const std::exception_ptr& cause() const { return m_cause; }
  QString text() const { return QString::fromStdString(m_text); }
  const char* what() const noexcept override { return m_text.c_str(); }

  // Fixed messages; other messages are built where the failure happens.
  static QString hotReloadNotRunning() { return QStringLiteral("mihomo 未运行，无法热更新"); }
  static QString rulesApplyOnNextConnect() { return QStringLiteral("Mihomo 未运行，规则将在下次连接时生效"); }
  static QString configNotHotReloadable() { return QStringLiteral("当前 Mihomo 配置无法热更新"); }
  static QString configMissingRules() { return QStringLiteral("当前 Mihomo 配置缺少规则列表"); }

 private:
  QString m_message;
  std::exception_ptr m_cause;
  std::string m_text;
};

// A request to the core's controller failed.
class MihomoApiException : public MihomoException {
 public:
  explicit MihomoApiException(QString message, std::optional<int> statusCode = std::nullopt,
                              std::exception_ptr cause = nullptr, QString reason = {})
      : MihomoException(std::move(message), std::move(cause)),
        m_statusCode(statusCode),
        m_reason(std::move(reason)) {}

  std::optional<int> statusCode() const { return m_statusCode; }
  // What the core said in its error answer; empty when it said nothing.
  const QString& reason() const { return m_reason; }

  static QString invalidRuntimeConfig() { return QStringLiteral("Invalid Mihomo runtime configuration"); }
  static QString invalidGroupTestResult() { return QStringLiteral("Invalid group connection test result"); }

 private:
  std::optional<int> m_statusCode;
  QString m_reason;
};

// The core cannot be brought up or kept up as asked (readiness and TUN included).
class MihomoStartException : public MihomoException {
 public:
  using MihomoException::MihomoException;

  static QString alreadyRunning() { return QStringLiteral("Mihomo 已经在运行"); }
  static QString configNotWritten() { return QStringLiteral("Mihomo 配置文件尚未创建"); }
  static QString configPathUnavailable() { return QStringLiteral("配置路径不可用"); }
};

// The running core answered a reload by refusing the new document; it runs on
// with the one it had. The message says so and gives the core's reason.
class MihomoRefusedException : public MihomoException {
 public:
  using MihomoException::MihomoException;
};

// The core executable is missing or cannot be started.
class MihomoUnavailableException : public MihomoException {
 public:
  using MihomoException::MihomoException;

  static QString coreMissing() { return QStringLiteral("未找到 Mihomo 内核。请重新安装完整桌面包。"); }
  static QString coreMissingForNodeTest() {
    return QStringLiteral("未找到 Mihomo 内核，无法执行真连接检测。");
  }
};

// A failed health check of the running core. The message is the failure's
// whole text; `recoverable` tells the health monitor whether a repair may help.
class ConnectionHealthException : public std::exception {
 public:
  ConnectionHealthException(QString message, bool recoverable)
      : m_message(std::move(message)), m_recoverable(recoverable), m_text(m_message.toStdString()) {}

  const QString& message() const { return m_message; }
  bool recoverable() const { return m_recoverable; }
  const char* what() const noexcept override { return m_text.c_str(); }

  static ConnectionHealthException coreExited() { return {QStringLiteral("Mihomo 内核意外退出"), true}; }
  static ConnectionHealthException modeMismatch() {
    return {QStringLiteral("实际代理模式与已激活策略不一致"), true};
  }
  static ConnectionHealthException tunLost() { return {QStringLiteral("TUN 网卡或接管路由已失效"), true}; }
  static ConnectionHealthException tunUnexpected() {
    return {QStringLiteral("实际 TUN 状态与设置不一致"), true};
  }
  static ConnectionHealthException selectionMismatch() {
    return {QStringLiteral("实际代理出口与所选节点不一致"), true};
  }
  static ConnectionHealthException streamLimitReached() { return {QStringLiteral("代理连接流已满"), true}; }
  static ConnectionHealthException systemProxyLapsed() {
    return {QStringLiteral("系统代理设置已失效"), true};
  }
  static ConnectionHealthException systemProxyTakenOver() {
    return {QStringLiteral("系统代理已被其他程序修改，请关闭冲突的代理后重新连接"), false};
  }

 private:
  QString m_message;
  bool m_recoverable;
  std::string m_text;
};

// A failed egress verdict: traffic no longer leaves through the chosen proxy.
class ConnectionEgressException : public ConnectionHealthException {
 public:
  explicit ConnectionEgressException(QString message = QStringLiteral("代理出口检测失败"))
      : ConnectionHealthException(std::move(message), true) {}
};

}  // namespace zelk
