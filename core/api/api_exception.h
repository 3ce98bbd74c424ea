#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QString>

#include <nlohmann/json.hpp>

namespace zelk {

// A failed call of the maker's API: the envelope's code and message, or one of
// the client's own codes (-1 transport, -2 wrong kind, -3 cancelled, -4 time-out,
// an HTTP status of 500 or more, 9001 for a bad response without a status).
class ApiException : public std::exception {
 public:
  ApiException(int code, QString message, std::optional<int> statusCode = std::nullopt,
               std::optional<nlohmann::ordered_json> data = std::nullopt)
      : m_code(code),
        m_message(std::move(message)),
        m_statusCode(statusCode),
        m_data(std::move(data)),
        m_what(toString().toStdString()) {}

  int code() const { return m_code; }
  const QString& message() const { return m_message; }
  std::optional<int> statusCode() const { return m_statusCode; }
  const std::optional<nlohmann::ordered_json>& data() const { return m_data; }

  QString toString() const {
    return QStringLiteral("ApiException(code=%1, message=%2)").arg(m_code).arg(m_message);
  }
  const char* what() const noexcept override { return m_what.c_str(); }

 private:
  int m_code;
  QString m_message;
  std::optional<int> m_statusCode;
  std::optional<nlohmann::ordered_json> m_data;
  std::string m_what;
};

}  // namespace zelk
