#pragma once
// A scripted time service behind the HTTP client interface, on the manual clock: each route
// answers after a delay with a signed proof (or a forged one, a status, a network error, a
// redirect, silence), so the clock's rounds run without sockets and without real waits.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/net/http.h"

namespace kv::trustedtime::test {

// The service the tests sign for.
inline constexpr const char* kLabel = "kestrova-trusted-time-v1";
inline constexpr const char* kOrigin = "https://api.example.net";
inline const std::vector<std::string> kProxies = {"https://198.51.100.11:3128", "https://198.51.100.12:3128",
                                                  "https://198.51.100.13:3128"};

// A P-256 signing key made for the test.
class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  const std::vector<std::uint8_t>& publicDer() const { return publicDer_; }
  std::string sign(std::string_view text) const;  // standard Base64 of the DER signature

 private:
  void* key_ = nullptr;
  std::vector<std::uint8_t> publicDer_;
};

// The PKIX DER of a fresh Ed25519 public key: a well-formed key of the wrong kind.
std::vector<std::uint8_t> ed25519PublicDer();

struct RouteScript {
  enum class Kind { Proof, WrongNonce, WrongSignature, Body, NetworkError, Hang, Redirect };
  Kind kind = Kind::Proof;
  Duration after{0};
  int status = 200;
  std::int64_t offsetMs = 0;               // added to the service's time
  std::optional<std::int64_t> unixMillis;  // instead of the service's time
  std::string body;                        // for Kind::Body
  std::size_t padTo = 0;                   // pad the proof with spaces to this many bytes
  std::function<void()> during;            // runs while the request is in flight (clock jumps)
};

class FakeTimeService final : public net::RoundTripper {
 public:
  FakeTimeService(ManualClock& clock, const TestKey& key, std::string label, std::string origin);

  // The script of a route (by URL); a route without one answers an authentic proof at once.
  void script(const std::string& url, RouteScript s);
  void scriptAll(const std::vector<std::string>& urls, RouteScript s);
  // A script for the next request of a route only; then its standing script applies again.
  void scriptNext(const std::string& url, RouteScript s);
  void clearScripts();

  // The service's own time: it follows the monotonic clock, whatever the device's wall clock does.
  std::int64_t serviceMillis() const;

  struct Seen {
    std::string url;
    MonoTime at;
  };
  std::vector<Seen> requests() const;
  std::size_t requestCount() const { return requests().size(); }

  boost::asio::awaitable<Result<net::Response>> roundTrip(const Context& ctx, net::Request request) override;

 private:
  ManualClock& clock_;
  const TestKey& key_;
  std::string label_;
  std::string origin_;
  MonoTime monoStart_;
  std::int64_t millisStart_;
  mutable std::mutex mu_;
  std::map<std::string, RouteScript> scripts_;
  std::map<std::string, std::deque<RouteScript>> next_;
  std::vector<Seen> seen_;
};

}  // namespace kv::trustedtime::test
