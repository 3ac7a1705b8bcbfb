#pragma once
// The DNS-over-HTTPS sources: a zone the testbed holds, answered in RFC 8484 wire format (POST, or
// GET with "dns") and in the JSON form (GET with "name" and "type").

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/json.h"
#include "testbed/faults.h"
#include "testbed/http.h"
#include "testbed/service_config.h"

namespace kv::testbed {

inline constexpr int kTypeA = 1;
inline constexpr int kTypeCname = 5;
inline constexpr int kTypeAaaa = 28;
inline constexpr std::size_t kMaxDnsMessageBytes = 65535;

struct ZoneEntry {
  std::vector<IpAddr> a;
  std::vector<IpAddr> aaaa;  // IPv4-mapped forms allowed: the client must unmap them
  std::string cname;         // an alias target; may sit beside addresses to build odd answers
  std::chrono::milliseconds delay{0};  // hold answers that touch this name
  std::uint32_t ttl = 60;
};

struct DnsRecord {
  std::string owner;  // without a trailing "."
  int type = 0;
  IpAddr address;      // A and AAAA
  std::string target;  // CNAME, without a trailing "."
  std::uint32_t ttl = 60;
};

struct DnsAnswer {
  int rcode = 0;
  std::vector<DnsRecord> records;
  std::chrono::milliseconds delay{0};
};

class Zone {
 public:
  Zone() = default;
  explicit Zone(const ServiceConfig& config);

  // Names are matched without regard to case and one trailing ".".
  void set(std::string_view name, ZoneEntry entry);
  bool erase(std::string_view name);
  void reset();  // back to the names of the service config
  std::optional<ZoneEntry> find(std::string_view name) const;

  // Follows aliases (at most 16, a cycle ends the walk) and collects the records a recursive
  // resolver would return: NXDOMAIN when the first name (or an alias target) is unknown.
  DnsAnswer resolve(std::string_view name, int type) const;

  OrderedJson json() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ZoneEntry> initial_;
  std::map<std::string, ZoneEntry> entries_;
};

Result<ZoneEntry> parseZoneEntry(const Json& entry);
std::string canonicalName(std::string_view name);  // lower case, no trailing "."

// Answers one request to "/dns-query", honouring the zone's delays (on `clock`) and the fault's
// DNS switches.
boost::asio::awaitable<HttpResponse> dohReply(const HttpRequest& req, const Zone& zone, const Fault* fault,
                                              Clock& clock, const Context& ctx);

}  // namespace kv::testbed
