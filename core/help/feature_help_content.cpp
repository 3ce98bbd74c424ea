#include "core/help/feature_help_content.h"

#include <QHash>

namespace zelk {
namespace {

std::function<QString()>& probeUrlSource() {
  static std::function<QString()> source;
  return source;
}

QString kNodeProtocols() {
  return QStringLiteral(
      "VLESS · vless://\n"
      "Trojan · trojan://\n"
      "VMess · vmess://\n"
      "Hysteria2 · hysteria2:// / hy2://\n"
      "TUIC · tuic://\n"
      "Shadowsocks · ss://\n"
      "ShadowsocksR · ssr://\n"
      "HTTP(S) · http:// / https://\n"
      "SOCKS5 · socks:// / socks5://\n"
      "Snell · snell://\n"
      "AnyTLS · anytls://\n"
      "Mieru · mieru://\n"
      "Sudoku · sudoku://\n"
      "MASQUE · masque://\n"
      "TrustTunnel · trusttunnel://\n"
      "SSH · ssh://\n"
      "WireGuard · wireguard:// / wg://");
}

// Documentation domains only (example.com / example.org), never a real site.
QString kPolicyValues() {
  return QStringLiteral(
      "example.com,*.example.org\n"
      "full:www.example.com\n"
      "keyword:example\n"
      "regexp:\\.example$\n"
      "192.168.1.0/24,8.8.8.8\n"
      "chrome.exe");
}

QString kProcessNames() {
  return QStringLiteral(
      "chrome.exe\n"
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
}

QString kLanExample() { return QStringLiteral("192.168.8.0/24 → 192.168.8.185"); }

// The node-group section whose example is the probe URL.
constexpr qsizetype kHealthCheckSection = 2;

const QHash<FeatureHelpTopic, FeatureHelpContent>& contentMap() {
  static const QHash<FeatureHelpTopic, FeatureHelpContent> map = {
      {FeatureHelpTopic::nodes,
       {{QStringLiteral("添加节点"), QStringLiteral("Add node")},
        {
            {{QStringLiteral("参数添加与编辑\n在添加节点菜单选择协议，填写参数后保存。编辑会按原协议回填字段"
                             "。导入链接支持每行一个链接。"),
              QStringLiteral(
                  "Parameter forms\nChoose a protocol from Add node, fill in its fields and save. Editing "
                  "loads the existing protocol parameters. Import links accepts one link per line.")},
             std::nullopt},
            {{QStringLiteral("支持的协议\n可导入以下协议链接。必须包含服务器、端口和对应凭据，并保留 TLS / "
                             "Reality 等参数。"),
              QStringLiteral("Supported protocols\nImport links for the protocols below. Include the server, "
                             "port and credentials, and preserve parameters such as TLS / Reality.")},
             kNodeProtocols()},
            {{QStringLiteral("导入与命名\n每行粘贴一个节点链接；单条可修改名称，多条使用链接中的名称。预览无"
                             "误后点击添加，重复链接会跳过。订阅地址请到订阅页面添加。"),
              QStringLiteral("Importing and naming\nPaste one node link per line. Rename a single import; "
                             "batches use the names in the links. Review the preview, then add. Duplicate "
                             "links are skipped. Add subscription URLs on the Subscriptions page.")},
             std::nullopt},
        }}},
      {FeatureHelpTopic::policy,
       {{QStringLiteral("分流策略"), QStringLiteral("Routing policies")},
        {
            {{QStringLiteral("保存与激活\n点击列表只查看策略。自建策略编辑后先保存，再点激活；内置策略只读。"
                             "规则按从上到下首次匹配生效，MATCH 放最后；没有 MATCH 时，未匹配流量默认代理。"),
              QStringLiteral(
                  "Saving and activating\nSelecting a policy only opens it for viewing. Save custom edits, "
                  "then click Activate; built-in policies are read-only. Rules use the first match from top "
                  "to bottom. Put MATCH last; without it, unmatched traffic defaults to proxy.")},
             std::nullopt},
            {{QStringLiteral("规则类型\nGeoSite 填域名分类（如 google），GeoIP 填国家/地区或地址分类（如 "
                             "cn、private）。域名可匹配域名或关键词，IP 填地址或 CIDR，Process "
                             "填进程名或完整路径，MATCH 匹配剩余流量。"),
              QStringLiteral("Rule types\nGeoSite uses domain categories (e.g. google); GeoIP uses "
                             "country/region or address categories (e.g. cn, private). Domain matches "
                             "domains or keywords; IP takes an address or CIDR; Process takes a process name "
                             "or full path; MATCH catches remaining traffic.")},
             std::nullopt},
            {{QStringLiteral(
                  "匹配值与示例\n同一规则的多个值用英文逗号分隔。普通域名包含子域名，full: / domain: "
                  "为精确匹配，keyword: 为关键词，regexp: 为正则；IP 未写掩码时只匹配单一地址。"),
              QStringLiteral(
                  "Values and examples\nSeparate multiple values with commas. Plain domains include "
                  "subdomains; full: / domain: match exactly, keyword: matches a keyword, and regexp: uses a "
                  "regular expression. An IP without a prefix length matches only that address.")},
             kPolicyValues()},
            {{QStringLiteral("动作与条件\n代理走代理出口，直连走本地网络，屏蔽拒绝连接。网络可选任意 / TCP / "
                             "UDP；端口留空表示任意，仅起始端口表示单端口，起止同时填写表示范围（如 "
                             "1000–2000）。网络、端口和匹配值需同时满足。"),
              QStringLiteral("Actions and conditions\nProxy uses the proxy exit, Direct uses the local "
                             "network, and Block rejects connections. Choose any network, TCP or UDP. Blank "
                             "ports mean any port; a start port alone means one port; both endpoints define "
                             "a range (e.g. 1000–2000). Network, port and match value must all match.")},
             std::nullopt},
            {{QStringLiteral("DNS 与配置文件\nDNS 仅用于域名和 "
                             "GeoSite：自动跟随策略，国内为直连解析，国外通过代理解析；全局代理的防泄漏设置优"
                             "先。导入/导出使用 Zelk 策略 JSON；导入后仍需保存并激活，撤销可放弃草稿修改。"),
              QStringLiteral("DNS and configuration files\nDNS applies to Domain and GeoSite: Auto follows "
                             "the policy, China resolves directly, and Foreign resolves through the proxy. "
                             "Global Proxy leak protection takes precedence. Import/export uses Zelk policy "
                             "JSON. Save and activate imports; Undo discards draft edits.")},
             std::nullopt},
        }}},
      {FeatureHelpTopic::processRules,
       {{QStringLiteral("进程分流"), QStringLiteral("Process routing")},
        {
            {{QStringLiteral(
                  "创建与匹配\n从已安装应用、运行中进程或手动输入添加规则。进程名需包含 "
                  ".exe；完整路径只匹配该位置的程序。应用显示名称只是备注，实际匹配进程名或路径。"),
              QStringLiteral(
                  "Creating and matching\nAdd rules from installed apps, running processes or manual input. "
                  "Include .exe in process names; a full path matches only the program at that location. The "
                  "app display name is a label; matching uses the process name or path.")},
             kProcessNames()},
            {{QStringLiteral("动作与优先级\n代理可选择指定节点或 Auto "
                             "自动选择；直连使用本地网络，屏蔽拒绝连接。启用规则按顺序优先于分流策略，未匹配"
                             "应用继续走当前策略。至少创建一条规则后才能打开总开关。"),
              QStringLiteral("Actions and priority\nProxy can use a specific node or Auto selection; Direct "
                             "uses the local network and Block rejects connections. Enabled rules run in "
                             "order before the routing policy; unmatched apps follow the current policy. "
                             "Create at least one rule before enabling the master switch.")},
             std::nullopt},
            {{QStringLiteral(
                  "仅让一个应用代理\n先激活全局直连，再为该应用添加代理规则并选择节点，打开进程分流并在首页连"
                  "接。规则只处理进入 Zelk 的流量；应用不遵循系统代理时，应开启 TUN。"),
              QStringLiteral(
                  "Proxying only one app\nActivate Global Direct, add a proxy rule for the app and choose "
                  "its node, enable process routing, then connect on Home. Rules only handle traffic "
                  "entering Zelk; enable TUN for apps that ignore the system proxy.")},
             std::nullopt},
        }}},
      {FeatureHelpTopic::deployment,
       {{QStringLiteral("部署"), QStringLiteral("Deployment")},
        {
            {{QStringLiteral("添加服务器\n填写名称、IP / 域名、SSH 端口（通常为 "
                             "22）、用户名，以及密码或私钥；加密私钥还需口令。服务器需使用 root "
                             "权限账户、运行 systemd，并支持 apt / dnf / yum。"),
              QStringLiteral(
                  "Adding a server\nEnter a name, IP/domain, SSH port (usually 22), username, and password "
                  "or private key; encrypted keys also need a passphrase. Use an account with root "
                  "privileges on a server running systemd and supporting apt / dnf / yum.")},
             std::nullopt},
            {{QStringLiteral("端口与证书\nReality 端口供客户端连接，SNI 是 Reality 握手使用的域名。TLS "
                             "证书可自动生成自签名，或使用已有证书：选择本地证书及私钥上传，或填写服务器文件"
                             "路径。云安全组需放行 SSH 和对应协议的 TCP / UDP 端口。"),
              QStringLiteral("Ports and certificates\nClients connect to the Reality port; SNI is the domain "
                             "used in its handshake. Generate a self-signed TLS certificate or use an "
                             "existing one: upload a local certificate and key, or enter server file paths. "
                             "Allow SSH and the protocol's TCP/UDP ports in cloud security groups.")},
             std::nullopt},
            {{QStringLiteral("检测与部署\n检测连接会检查 SSH，并尝试读取兼容的远端 Xray "
                             "配置：发现部署后恢复已部署状态和链接。未部署时点击部署；重新部署会重新安装/"
                             "配置服务，查看日志可定位失败原因。"),
              QStringLiteral("Testing and deploying\nTest connection checks SSH and tries to read compatible "
                             "remote Xray configuration, restoring deployment status and links when found. "
                             "Click Deploy for an undeployed server. Redeploy reinstalls/configures the "
                             "service; view logs to investigate failures.")},
             std::nullopt},
            {{QStringLiteral("生成与管理链接\n已部署后点击生成链接，填写名称并选择协议、端口和出口。链接可重"
                             "命名、复制、显示二维码或导入节点；缺少导出信息时无法复制。删除链接会撤销远端配"
                             "置；移除服务器只删除本机管理记录。"),
              QStringLiteral("Generating and managing links\nAfter deployment, generate a link with a name, "
                             "protocol, port and exit. Rename, copy, show a QR code or import it as a node; "
                             "copying requires export information. Deleting a link revokes its remote "
                             "configuration; removing a server only deletes the local management record.")},
             std::nullopt},
            {{QStringLiteral(
                  "共享本机网络\n先在设置或左下角打开共享本机网络，再开启服务器的连接本机网络，通道在线后才能"
                  "生成本机网络出口链接。流量独立使用这台电脑 "
                  "的本地出口，与首页代理连接无关；本机离线时链接无法使用，访问局域网需额外授权。"),
              QStringLiteral("Sharing this computer's network\nEnable local network sharing in Settings or "
                             "the bottom-left shortcut, then connect the server to this computer. Once "
                             "online, generate links using the local exit. They use this computer's local "
                             "network independently of the Home proxy connection. Links stop working when "
                             "the computer is offline; LAN access needs separate permission.")},
             std::nullopt},
        }}},
      {FeatureHelpTopic::nodeGroups,
       {{QStringLiteral("节点组"), QStringLiteral("Node groups")},
        {
            {{QStringLiteral("创建与使用\n先添加节点，再填写组名并至少选择一个成员。保存后到首页选择节点组作"
                             "为落地出口；刷新重新读取列表，编辑可调整成员和参数，删除组不会删除成员节点。"),
              QStringLiteral(
                  "Creating and using groups\nAdd nodes first, enter a group name and select at least one "
                  "member. Save, then choose the group as the exit on Home. Refresh reloads the list; Edit "
                  "changes members and settings. Deleting a group keeps its member nodes.")},
             std::nullopt},
            {{QStringLiteral("三种分发策略\n最快延迟定期检测并选择低延迟节点；主备切换按成员保存顺序使用首个"
                             "可用节点（选择顺序即优先顺序）；负载均衡按连接分配节点，同一目标尽量保持固定出"
                             "口，不会叠加单个连接的带宽。"),
              QStringLiteral(
                  "Three distribution strategies\nLowest latency checks periodically and selects a "
                  "low-latency node. Fallback uses the first available member in saved order (selection "
                  "order sets priority). Load balancing distributes connections, aiming to keep the same "
                  "exit for the same destination; it does not combine bandwidth for a single connection.")},
             std::nullopt},
            {{QStringLiteral("健康检测参数\nURL 是经过节点访问的检测地址；间隔单位为秒，默认 "
                             "300。容忍仅用于最快延迟，单位为毫秒，默认 "
                             "50；延迟差异未超过容忍值时减少切换。延迟检测不等于下载测速。"),
              QStringLiteral(
                  "Health check parameters\nURL is the test address accessed through each node. The interval "
                  "is in seconds, default 300. Tolerance applies only to lowest latency, in milliseconds, "
                  "default 50; it reduces switching when latency differences stay within that margin. "
                  "Latency checks do not measure download speed.")},
             std::nullopt},
            {{QStringLiteral(
                  "前置节点与落地节点\n未设置前置节点时，本机直接连接组内选中的节点。设置后顺序为：本机 → "
                  "前置节点 → 组内落地节点 → 目标网站。组内成员是可选出口，并非把所有节点依次串联。"),
              QStringLiteral("Front and exit nodes\nWithout a front node, this computer connects directly to "
                             "the selected group member. With one, the path is: this computer → front node → "
                             "group exit node → destination. Group members are alternative exits, not a "
                             "chain through every member.")},
             std::nullopt},
        }}},
      {FeatureHelpTopic::generateLink,
       {{QStringLiteral("生成节点链接"), QStringLiteral("Generate node link")},
        {
            {{QStringLiteral(
                  "网络出口怎么选\n节点网络：通过服务器的网络访问互联网。本机网络：外部设备先连接节点，由节点"
                  "经共享通道转发到这台电脑，再使用本机网络出口；不会再套用本机首页正在使用的代理。"),
              QStringLiteral(
                  "Choosing a network exit\nNode network uses the server’s internet connection. Local "
                  "network relays external devices through the node and the sharing tunnel to this "
                  "computer’s own network; it does not chain through the proxy used on Home.")},
             std::nullopt},
            {{QStringLiteral("从外部访问内网\n在“设置 → 网络”开启“允许访问本机局域网”并填写网段，例如 "
                             "192.168.8.0/24。使用本机网络链接的外部设备即可经节点访问获准的 "
                             "NAS、共享目录或远程桌面。客户端须把目标网段交给该链接；文件共享等通常需要 TUN "
                             "和对应路由规则，目标主机也须允许连接。"),
              QStringLiteral(
                  "Accessing your LAN remotely\nIn Settings → Network, enable Allow LAN access and enter a "
                  "subnet such as 192.168.8.0/24. External devices using the Local network link can reach "
                  "authorized NAS devices, shared folders or remote desktops through the node. Route the "
                  "target subnet through this link; file sharing usually needs TUN and a matching routing "
                  "rule. The target must allow the connection.")},
             kLanExample()},
            {{QStringLiteral("持续通信与访问范围\n先开启共享本机网络及节点通道，在线后才能选择本机出口。通道"
                             "独立于首页连接并自动重连；休眠或断网时停止转发，未启用系统服务时退出 Zelk "
                             "也会停止。外部设备可发起连接并双向传输，但同一链接的使用者不会自动互相可达，也"
                             "不会自动组成两个内网互访的网络。"),
              QStringLiteral(
                  "Continuous communication and scope\nEnable sharing and the node’s tunnel before selecting "
                  "the local exit. The tunnel reconnects independently of Home. Sleep or loss of network "
                  "stops forwarding; exiting Zelk also stops it unless system service mode is enabled. "
                  "External devices can initiate connections and exchange data both ways, but link users do "
                  "not automatically reach each other and two LANs are not automatically joined.")},
             std::nullopt},
            {{QStringLiteral("名称、类型与端口\n名称用于识别和管理链接。链接类型须受使用端客户端支持；不确定"
                             "时可选 VLESS Vision + "
                             "Reality。端口按当前协议自动填写，需在服务器防火墙及云安全组放行。生成后复制或导"
                             "入链接即可使用。"),
              QStringLiteral("Name, type and port\nThe name identifies the link. Choose a type supported by "
                             "the consuming client; VLESS Vision + Reality is a starting option. The port is "
                             "filled for the selected protocol and must be allowed by the server firewall "
                             "and cloud security group. Copy or import the generated link to use it.")},
             std::nullopt},
        }}},
  };
  return map;
}

}  // namespace

const QList<FeatureHelpTopic>& allFeatureHelpTopics() {
  static const QList<FeatureHelpTopic> topics = {
      FeatureHelpTopic::nodes,      FeatureHelpTopic::policy,     FeatureHelpTopic::processRules,
      FeatureHelpTopic::deployment, FeatureHelpTopic::nodeGroups, FeatureHelpTopic::generateLink};
  return topics;
}

QString featureHelpTopicName(FeatureHelpTopic topic) {
  switch (topic) {
    case FeatureHelpTopic::nodes:
      return QStringLiteral("nodes");
    case FeatureHelpTopic::policy:
      return QStringLiteral("policy");
    case FeatureHelpTopic::processRules:
      return QStringLiteral("processRules");
    case FeatureHelpTopic::deployment:
      return QStringLiteral("deployment");
    case FeatureHelpTopic::nodeGroups:
      return QStringLiteral("nodeGroups");
    case FeatureHelpTopic::generateLink:
      return QStringLiteral("generateLink");
  }
  return {};
}

FeatureHelpContent featureHelpContent(FeatureHelpTopic topic) {
  FeatureHelpContent content = contentMap().value(topic);
  if (topic == FeatureHelpTopic::nodeGroups && probeUrlSource()) {
    const QString url = probeUrlSource()();
    if (!url.isEmpty()) content.sections[kHealthCheckSection].example = url;
  }
  return content;
}

void setFeatureHelpProbeUrl(std::function<QString()> probeUrl) { probeUrlSource() = std::move(probeUrl); }

}  // namespace zelk
