#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace zelk {

class AppStorage;

// One IP-information page as the lookup reads it.
struct IPBrowserPage {
  QString kind;    // "ping0" or "ippure"
  QString host;    // lower-case host name; the page is "https://" + host + "/"
  QString origin;  // the page's own origin, as its canonical links carry it
};

// The hosts the exit-IP lookup may reach, from the settings box. They are the
// operator's to keep current with the pages; all are empty by default, and
// then the lookup gives none at once.
struct IPBrowserSettings {
  static constexpr const char* kPing0HostKey = "free_subscriptions.ip_browser.ping0_host";
  static constexpr const char* kIppureHostKey = "free_subscriptions.ip_browser.ippure_host";
  // Optional; "https://" followed by the page host when not set.
  static constexpr const char* kPing0OriginKey = "free_subscriptions.ip_browser.ping0_origin";
  static constexpr const char* kIppureOriginKey = "free_subscriptions.ip_browser.ippure_origin";
  // The IP-echo services the pages query, separated by blanks or commas.
  static constexpr const char* kEchoHostsKey = "free_subscriptions.ip_browser.echo_hosts";
  // The host of the challenge service whose mark on a page means a challenge.
  static constexpr const char* kChallengeHostKey = "free_subscriptions.ip_browser.challenge_host";

  QString ping0Host;
  QString ippureHost;
  QString ping0Origin;
  QString ippureOrigin;
  QStringList echoHosts;
  QString challengeHost;

  // The configured pages in the order they are read: "ping0", then "ippure".
  QList<IPBrowserPage> pages() const;
  // The page hosts and the echo hosts: what the loopback proxy lets through.
  QStringList allowedHosts() const;

  static IPBrowserSettings read(const AppStorage& storage);
};

}  // namespace zelk
