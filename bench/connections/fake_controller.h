#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTcpServer>

#include <nlohmann/json.hpp>

namespace zelk::bench {

// `count` live connections of a core: between answers their counters grow
// and `churn` of them per second are replaced by new ones.
class ChurningConnections {
 public:
  ChurningConnections(int count, double churn, bool newExecutables = false);
  // The core's answer to GET /connections after `seconds` more.
  nlohmann::ordered_json answer(double seconds);
  // The executable of a connection (one of 40, or a new one per connection).
  std::string executable(int serial) const;
  int newest() const { return m_serial; }

 private:
  struct Entry {
    std::string id;
    std::int64_t up = 0;
    std::int64_t down = 0;
    int serial = 0;
  };
  Entry make();

  std::vector<Entry> m_entries;
  double m_churn;
  bool m_newExecutables;
  double m_owed = 0;
  int m_serial = 0;
  std::size_t m_next = 0;
};

// A controller on 127.0.0.1 that answers GET /connections from churning
// connections as real time passes. It runs on a thread of its own so that
// the page's thread pays only for reading the answers.
class FakeController final : public QObject {
  Q_OBJECT
 public:
  FakeController(int count, double churn, QObject* parent = nullptr);
  // The port, 0 when listening failed.
  int listen();

 private:
  void serve(QTcpSocket* socket);

  // A child, so that it moves to the controller's thread with it.
  QTcpServer m_server;
  ChurningConnections m_connections;
  QElapsedTimer m_since;
};

}  // namespace zelk::bench
