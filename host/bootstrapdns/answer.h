#pragma once
// DNS-over-HTTPS questions and answers: which names may go to the public resolvers, the packed
// wire query, and the validating readers of wire and JSON replies. Nothing here does I/O, so the
// readers can be fuzzed on their own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/base/ip.h"
#include "host/base/result.h"

namespace kv::bootstrapdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

inline constexpr std::size_t kMaxBodyBytes = 65'536;      // a DoH reply body, either form
inline constexpr std::size_t kMinWireBytes = 12;          // a DNS header
inline constexpr std::size_t kMaxJsonAnswers = 256;
inline constexpr std::size_t kMaxWireAnswers = 128;
inline constexpr int kMaxAliases = 8;                     // CNAME links followed
inline constexpr std::size_t kAddressesPerReply = 2;      // taken from one DoH reply
inline constexpr std::size_t kMaxResultAddresses = 4;     // in one resolution result

extern const ErrTag errDohRedirect;          // "DoH redirect rejected"
extern const ErrTag errDohRequiresHttps;     // "DoH requires HTTPS"
extern const ErrTag errDohHttpStatus;        // "DoH HTTP status"
extern const ErrTag errDohBodyBound;         // "DoH body bound"
extern const ErrTag errDohJsonRejected;      // "DoH JSON rejected"
extern const ErrTag errDohMediaType;         // "DoH media type"
extern const ErrTag errDnsResponseBound;     // "DNS response bound"
extern const ErrTag errDnsHeaderRejected;    // "DNS header rejected"
extern const ErrTag errDnsQuestionMismatch;  // "DNS question mismatch"
extern const ErrTag errDnsNegative;          // "DNS negative response"
extern const ErrTag errDnsAliasCycle;        // "DNS alias cycle"

// Whether `host` may be asked of a public DNS-over-HTTPS resolver: IP literals, single labels and
// the local and reserved suffixes stay with the system resolver.
bool Eligible(std::string_view host);

struct DnsQuery {
  std::vector<std::uint8_t> message;
  std::uint16_t id = 0;
};

// A recursive query for `name` of type `type`, class IN, with a random ID.
Result<DnsQuery> Question(std::string_view name, std::uint16_t type);

// The addresses of a wire-format reply to the query `id` for `host` and `type` (at most two),
// after every check on size, header, question, response code and alias chain.
Result<std::vector<IpAddr>> ParseWire(std::span<const std::uint8_t> message, std::string_view host,
                                      std::uint16_t type, std::uint16_t id);

// The addresses of a JSON-form reply for `host` and `type` (at most two).
Result<std::vector<IpAddr>> ParseJson(std::string_view body, std::string_view host, std::uint16_t type);

}  // namespace kv::bootstrapdns
