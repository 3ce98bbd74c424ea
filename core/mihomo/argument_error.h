#pragma once

#include <stdexcept>
#include <string>

#include <QString>

namespace zelk {

// An argument that a function cannot accept, named after its parameter and
// carrying the value it was given.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(QString name, QString value, const QString& message)
      : std::invalid_argument((QStringLiteral("Invalid argument (") + name + QStringLiteral("): ") + message +
                               QStringLiteral(": ") + value)
                                  .toStdString()),
        m_name(std::move(name)),
        m_value(std::move(value)) {}

  const QString& name() const { return m_name; }
  const QString& value() const { return m_value; }

 private:
  QString m_name;
  QString m_value;
};

}  // namespace zelk
