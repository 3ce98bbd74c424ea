#include "tools/core/resolver.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QStringList>
#include <QTimer>

namespace zelk::standin {

std::optional<IpAddress> Resolver::resolveNow(const std::string& host) const {
  if (auto ip = IpAddress::parse(host)) return ip;
  const QString name = QString::fromStdString(host).toLower();
  const auto it = m_hostMap.constFind(name);
  if (it != m_hostMap.constEnd()) {
    const QStringList answers = it->split(QLatin1Char('|'));
    return IpAddress::parse(answers[m_answered[name]++ % answers.size()].trimmed().toStdString());
  }
  if (host == "localhost") return IpAddress::parse("127.0.0.1");
  return std::nullopt;
}

void Resolver::resolve(const std::string& host, Done done) const {
  if (auto ip = resolveNow(host)) {
    done(ip, {});
    return;
  }
  if (host.empty()) {
    done(std::nullopt, "empty host");
    return;
  }
  QHostInfo::lookupHost(QString::fromStdString(host), QCoreApplication::instance(),
                        [host, done](const QHostInfo& info) {
                          std::optional<IpAddress> first;
                          for (const QHostAddress& a : info.addresses()) {
                            auto ip = IpAddress::parse(a.toString().toStdString());
                            if (!ip) continue;
                            if (!ip->v6) {
                              done(ip, {});
                              return;
                            }
                            if (!first) first = ip;
                          }
                          if (first) {
                            done(first, {});
                            return;
                          }
                          done(std::nullopt, "lookup " + host + ": no such host");
                        });
}

}  // namespace zelk::standin
