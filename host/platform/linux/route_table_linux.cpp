// The route table through rtnetlink (libmnl builds and checks the messages): the main table of
// both families, links for the up state. Dumps run on a socket of their own; changes share one
// socket of the table, one request and its acknowledgement at a time, so that a batch of thousands
// of rows costs two system calls a row.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/platform/command.h"
#include "host/platform/linux/netlink.h"
#include "host/platform/route_table.h"

namespace kv::platform {
namespace {

using linux_netlink::Netlink;

struct RouteDump {
  const Context* ctx = nullptr;
  std::vector<RouteRow> rows;
  bool overflow = false;
  bool ended = false;
};

std::optional<IpAddr> addressOf(const nlattr* a, int family) {
  const auto len = mnl_attr_get_payload_len(a);
  const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
  if (family == AF_INET && len == 4) return IpAddr::v4({p[0], p[1], p[2], p[3]});
  if (family == AF_INET6 && len == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), p, 16);
    return IpAddr::v6(b);
  }
  return std::nullopt;
}

int collectAttr(const nlattr* a, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  const int type = mnl_attr_get_type(a);
  if (mnl_attr_type_valid(a, RTA_MAX) < 0) return MNL_CB_OK;
  switch (type) {
    case RTA_OIF:
    case RTA_PRIORITY:
    case RTA_TABLE:
      if (mnl_attr_validate(a, MNL_TYPE_U32) < 0) return MNL_CB_OK;  // a malformed row is skipped
      break;
    default:
      break;
  }
  tb[type] = a;
  return MNL_CB_OK;
}

// One unicast row of the main table; rows through several next hops, clones and rows of other
// families or tables are not the host's to read.
std::optional<RouteRow> rowOf(const nlmsghdr* nlh) {
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return std::nullopt;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  const int family = rtm->rtm_family;
  if ((family != AF_INET && family != AF_INET6) || rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED)) {
    return std::nullopt;
  }
  const nlattr* tb[RTA_MAX + 1] = {};
  if (mnl_attr_parse(nlh, sizeof(rtmsg), collectAttr, tb) < 0) return std::nullopt;
  const std::uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN || tb[RTA_OIF] == nullptr || tb[RTA_MULTIPATH] != nullptr || tb[RTA_VIA] != nullptr) {
    return std::nullopt;
  }
  const IpAddr any = family == AF_INET ? IpAddr::v4({}) : IpAddr::v6({});
  IpAddr dst = any, hop = any;
  if (tb[RTA_DST]) {
    auto a = addressOf(tb[RTA_DST], family);
    if (!a) return std::nullopt;
    dst = *a;
  }
  if (tb[RTA_GATEWAY]) {
    auto a = addressOf(tb[RTA_GATEWAY], family);
    if (!a) return std::nullopt;
    hop = *a;
  }
  IpPrefix prefix(dst, rtm->rtm_dst_len);
  if (!prefix.valid()) return std::nullopt;
  RouteRow row;
  row.prefix = prefix.masked();
  row.index = mnl_attr_get_u32(tb[RTA_OIF]);
  row.nextHop = hop;
  row.metric = tb[RTA_PRIORITY] ? mnl_attr_get_u32(tb[RTA_PRIORITY]) : 0;
  return row;
}

int onRoute(const nlmsghdr* nlh, void* data) {
  auto* state = static_cast<RouteDump*>(data);
  if (state->ctx != nullptr && state->ctx->done()) {
    state->ended = true;
    return MNL_CB_STOP;
  }
  auto row = rowOf(nlh);
  if (!row) return MNL_CB_OK;
  // Counting on keeps the dump's reading to its end, so the socket is left clean.
  if (state->rows.size() >= kMaxRouteRows) {
    state->overflow = true;
    return MNL_CB_OK;
  }
  state->rows.push_back(std::move(*row));
  return MNL_CB_OK;
}

int onLink(const nlmsghdr* nlh, void* data) {
  auto* links = static_cast<std::map<InterfaceKey, InterfaceFacts>*>(data);
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return MNL_CB_OK;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifi->ifi_index <= 0) return MNL_CB_OK;
  const bool connected = (ifi->ifi_flags & IFF_UP) != 0 && (ifi->ifi_flags & IFF_RUNNING) != 0;
  const auto index = static_cast<std::uint32_t>(ifi->ifi_index);
  for (bool v4 : {true, false}) (*links)[InterfaceKey{index, v4}] = InterfaceFacts{0, connected};
  return MNL_CB_OK;
}

// A dump of one message type for one family (AF_UNSPEC: every family), in the kernel's order.
// `Header` is rtmsg or ifinfomsg: both begin with the family byte.
template <class Header>
int dump(std::uint16_t type, int family, mnl_cb_t cb, void* data) {
  Netlink nl;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* header = static_cast<unsigned char*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Header)));
  header[0] = static_cast<unsigned char>(family);
  return nl.request(nlh, cb, data);
}

int dumpRoutes(int family, RouteDump& rows) { return dump<rtmsg>(RTM_GETROUTE, family, onRoute, &rows); }

int familyOf(const IpPrefix& p) { return p.addr().is4() ? AF_INET : AF_INET6; }

// A change of one row: every field that names the row, the metric included, so that a delete
// removes that row and no other row of the prefix.
int changeRow(Netlink& nl, std::uint16_t type, std::uint16_t flags, const RouteRow& row) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  const bool v4 = row.prefix.addr().is4();
  const bool onLink = row.nextHop.isUnspecified();
  rtm->rtm_family = static_cast<unsigned char>(familyOf(row.prefix));
  rtm->rtm_dst_len = static_cast<unsigned char>(row.prefix.bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = v4 && onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rtm->rtm_type = RTN_UNICAST;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  mnl_attr_put(nlh, RTA_DST, row.prefix.addr().size(), row.prefix.addr().data());
  mnl_attr_put_u32(nlh, RTA_OIF, row.index);
  if (!onLink) mnl_attr_put(nlh, RTA_GATEWAY, row.nextHop.size(), row.nextHop.data());
  mnl_attr_put_u32(nlh, RTA_PRIORITY, row.metric);
  mnl_attr_put_u32(nlh, RTA_TABLE, RT_TABLE_MAIN);
  return nl.request(nlh, nullptr, nullptr);
}

bool validRow(const RouteRow& row) {
  return row.prefix.valid() && row.nextHop.valid() && row.prefix.addr().is4() == row.nextHop.is4() && row.index != 0;
}

class LinuxRouteTable final : public RouteTable {
 public:
  Result<RouteSnapshot> snapshot(const Context& ctx) override {
    if (ctx.done()) return ctx.err();
    RouteSnapshot snap;
    if (dump<ifinfomsg>(RTM_GETLINK, AF_UNSPEC, onLink, &snap.interfaces) != 0) {
      return Err::make(errInterfaceSnapshotFailed);
    }
    RouteDump rows;
    rows.ctx = &ctx;
    const int rc = dumpRoutes(AF_UNSPEC, rows);
    if (rows.ended) return ctx.err();
    if (rc != 0) return Err::make(errRouteSnapshotFailed);
    if (rows.overflow) return Err::make(errRouteTableCapacity);
    snap.rows = std::move(rows.rows);
    return snap;
  }

  Err add(const RouteRow& row) override {
    if (!validRow(row) || change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row) != 0) {
      return Err::make(errRouteCreationFailed);
    }
    return {};
  }

  Result<std::optional<RouteRow>> find(const RouteRow& key) override {
    if (!validRow(key)) return Err::make(errRouteLookupFailed);
    RouteDump rows;
    if (dumpRoutes(familyOf(key.prefix), rows) != 0 || rows.overflow) return Err::make(errRouteLookupFailed);
    std::optional<RouteRow> found;
    for (auto& r : rows.rows) {
      if (r.prefix != key.prefix || r.index != key.index || r.nextHop != key.nextHop) continue;
      if (r.metric == key.metric) return std::optional<RouteRow>(r);
      if (!found) found = r;
    }
    return found;
  }

  Err remove(const RouteRow& row) override {
    auto removed = removeExisting(row);
    return removed ? Err() : removed.error();
  }

  // The kernel deletes by the whole row (prefix, interface, next hop, metric, table) and answers
  // ESRCH when it holds no such row.
  Result<bool> removeExisting(const RouteRow& row) override {
    if (!validRow(row)) return Err::make(errRouteDeletionFailed);
    const int rc = change(RTM_DELROUTE, 0, row);
    if (rc == 0) return true;
    if (rc == ESRCH || rc == ENOENT) return false;
    return Err::make(errRouteDeletionFailed);
  }

  bool elevated() override { return platform::elevated(); }

 private:
  // A request on the shared socket; after any failure the socket is replaced, so that an answer
  // left unread (a request that ran out of time, say) is never taken for the next one's.
  int change(std::uint16_t type, std::uint16_t flags, const RouteRow& row) {
    std::lock_guard lock(mu_);
    if (!changes_) changes_ = std::make_unique<Netlink>();
    const int rc = changeRow(*changes_, type, flags, row);
    if (rc != 0) changes_.reset();
    return rc;
  }

  std::mutex mu_;
  std::unique_ptr<Netlink> changes_;
};

}  // namespace

std::unique_ptr<RouteTable> newSystemRouteTable(Clock&) { return std::make_unique<LinuxRouteTable>(); }

RouteTable& systemRouteTable() {
  static LinuxRouteTable table;
  return table;
}

}  // namespace kv::platform
