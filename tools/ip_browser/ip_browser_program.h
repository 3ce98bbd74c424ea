#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QObject>

#include <nlohmann/json.hpp>

class QWebEnginePage;
class QWebEngineProfile;

namespace zelk {

// The browser program's side of its line protocol. The app writes one JSON
// request a line on standard input and reads one JSON answer a line, with the
// request's "id", on standard output:
//   {"op":"open","url":...}            -> {"view":n}   a hidden page loading url
//   {"op":"eval","view":n,"script":s}  -> {"value":text or null}
//   {"op":"close","view":n}            -> {}
// A request it cannot serve gets {"error":text}. The app keeps every time
// limit; this side only does what it is asked.
class IPBrowserProgram final : public QObject {
 public:
  using LineWriter = std::function<void(const QByteArray& line)>;

  IPBrowserProgram(QWebEngineProfile& profile, LineWriter write);
  ~IPBrowserProgram() override;

  void handleLine(const QByteArray& line);
  // Ends every page, before the profile goes.
  void closeAll();

 private:
  void answer(const nlohmann::json& id, nlohmann::json body);
  void open(const nlohmann::json& id, const nlohmann::json& request);
  void evaluate(const nlohmann::json& id, const nlohmann::json& request);
  void close(const nlohmann::json& id, const nlohmann::json& request);
  QWebEnginePage* view(const nlohmann::json& request) const;

  QWebEngineProfile& m_profile;
  LineWriter m_write;
  std::map<std::int64_t, std::unique_ptr<QWebEnginePage>> m_views;
  std::int64_t m_nextView = 1;
};

}  // namespace zelk
