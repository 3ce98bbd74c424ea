#include "features/nodes/services/node_country_resolver.h"

#include <QNetworkAccessManager>

namespace zelk {

NodeCountryResolver::NodeCountryResolver(Options options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock != nullptr ? m_options.clock : &Clock::system()),
      m_network(new QNetworkAccessManager(this)) {}

NodeCountryResolver::~NodeCountryResolver() = default;

QCoro::Task<QString> NodeCountryResolver::resolve(QString name, QString server) {
  co_return inferCountry(name, server);
}

QString NodeCountryResolver::inferCountry(const QString&, const QString&) { return {}; }

bool NodeCountryResolver::isPrivateAddress(const QHostAddress& address) { return address.isLoopback(); }

void NodeCountryResolver::dispose() { m_disposed = true; }

QCoro::Task<QString> NodeCountryResolver::resolveServer(QString) { co_return QString(); }

QCoro::Task<std::optional<QString>> NodeCountryResolver::lookupCountryCode(QString) {
  co_return std::nullopt;
}

QList<Node> fillMissingNodeIPMetadata(const QList<Node>& nodes) { return nodes; }

}  // namespace zelk
