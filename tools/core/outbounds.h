#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/core_config.h"

namespace zelk::standin {

// The live state of proxies and groups: the choice of every select group, the
// current pick of url-test groups and the delay history. It outlives reloads:
// a new document keeps every choice whose member still exists.
class Outbounds {
 public:
  struct DelaySample {
    std::string time;  // RFC 3339
    int delay = 0;     // 0: failed
  };

  void setConfig(std::shared_ptr<const CoreConfig> config);
  const std::shared_ptr<const CoreConfig>& config() const { return m_config; }

  bool exists(const std::string& name) const;
  bool isGroup(const std::string& name) const;

  // The member a group uses now. For load-balance the destination host picks it.
  std::string now(const std::string& group, const std::string& host = {}) const;
  // [leaf, ..., name]: the chain a connection through `name` takes now.
  std::vector<std::string> resolveChain(const std::string& name, const std::string& host = {}) const;

  enum class SelectResult { Ok, UnknownGroup, NotSelector, NotMember };
  SelectResult select(const std::string& group, const std::string& member);

  void recordDelay(const std::string& name, int delayMs);
  bool alive(const std::string& name) const;

  nlohmann::ordered_json proxyJson(const std::string& name) const;
  nlohmann::ordered_json proxiesJson() const;

 private:
  int lastDelay(const std::string& name) const;  // -1 when untested
  void refreshUrlTest(const GroupDef& group);

  std::shared_ptr<const CoreConfig> m_config;
  std::map<std::string, std::string> m_selected;
  std::map<std::string, std::string> m_fastest;
  std::map<std::string, std::deque<DelaySample>> m_history;
};

}  // namespace zelk::standin
