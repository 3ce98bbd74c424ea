#pragma once

#include <vector>

#include "app/shell/router.h"
#include "app/startup/app_startup.h"
#include "core/storage/secure_storage.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_service.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"
#include "features/nodes/state/node_groups_notifier.h"
#include "features/policy/models/policy.h"
#include "features/policy/state/policy_list.h"
#include "features/process_rules/models/process_rule.h"
#include "tests/app/shell/shell_fixture.h"

namespace zelk::test {

// The shell over the services the program's composition root registers, over
// the sandbox's boxes: each page shows what the stores hold, as it would for
// a user. Only the outside world is stood in for (the system proxy).
//
// The stores are written before the shell is made: the holders read them when
// they are first asked for.
class FilledShellFixture : public ShellFixture {
 protected:
  void SetUp() override {
    openStorage();
    StartupEnvironment environment;
    environment.documentsFolder = [] { return sandboxRoot() + "/Documents"; };
    environment.clock = &clock;
    environment.window = &window;
    environment.displays = &displays;
    wireApplicationServices(services, environment);
    services.set<SystemProxy>(std::make_unique<FakeSystemProxy>());
  }

  // Every page of the router, and the nodes page's second tab.
  static QStringList walkLocations(const Router& router) {
    QStringList locations;
    for (const Router::Route& route : router.routes()) {
      locations << route.path;
      if (route.path == QLatin1String("/nodes")) locations << QStringLiteral("/nodes?tab=subscriptions");
    }
    return locations;
  }

  // Own nodes, and the subscriptions that list some of them.
  static void storeNodes(const std::vector<Node>& nodes,
                         const std::vector<nlohmann::ordered_json>& subscriptions) {
    BoxList nodeList;
    for (const Node& node : nodes) nodeList.push_back(BoxValue::fromJson(node.toJson()));
    BoxList subscriptionList;
    for (const auto& subscription : subscriptions)
      subscriptionList.push_back(BoxValue::fromJson(subscription));
    auto box = BoxStore::instance().box(QStringLiteral("nodes_cache"));
    settle(box->put(QStringLiteral("nodes"), BoxValue(nodeList)));
    settle(box->put(QStringLiteral("subscriptions"), BoxValue(subscriptionList)));
  }

  static void storeGroups(const std::vector<NodeGroup>& groups) {
    BoxList list;
    for (const NodeGroup& group : groups) list.push_back(BoxValue::fromJson(group.toJson()));
    settle(BoxStore::instance()
               .box(QStringLiteral("settings"))
               ->put(QString::fromLatin1(NodeGroupsNotifier::kGroupsKey), BoxValue(list)));
  }

  // Custom policies; the first one is the active policy.
  static void storePolicies(const std::vector<Policy>& policies) {
    BoxList list;
    for (const Policy& policy : policies) list.push_back(BoxValue::fromJson(policy.toJson()));
    auto settings = BoxStore::instance().box(QStringLiteral("settings"));
    settle(settings->put(QString::fromLatin1(PolicyListNotifier::kCustomKey), BoxValue(list)));
    if (!policies.empty() && policies.front().id)
      settle(settings->put(QStringLiteral("last_policy_id"), BoxValue(*policies.front().id)));
  }

  static void storeProcessRules(const std::vector<ProcessRule>& rules) {
    BoxList list;
    for (const ProcessRule& rule : rules) list.push_back(BoxValue::fromJson(rule.toJson()));
    settle(BoxStore::instance()
               .box(QStringLiteral("process_rules"))
               ->put(QStringLiteral("rules"), BoxValue(list)));
  }

  // The self-hosted servers, in the secure store before the deployment
  // service reads it.
  void storeDeploymentServers(const std::vector<DeploymentServer>& servers) {
    settle(secureStorageProvider(services).writeDeployments(
        QString::fromStdString(writeStoredDeploymentServers(servers))));
    const DeploymentService& deployments = deploymentProvider(services);
    waitUntil([&] { return !deployments.loading(); });
    EXPECT_EQ(deployments.servers().size(), servers.size()) << "the servers were not read back";
  }
};

}  // namespace zelk::test
