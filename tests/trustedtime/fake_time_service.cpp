#include "fake_time_service.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/base/sync.h"
#include "host/net/errors.h"

namespace kv::trustedtime::test {

TestKey::TestKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("cannot make a P-256 key");
  key_ = k;
  int n = i2d_PUBKEY(k, nullptr);
  publicDer_.resize(static_cast<std::size_t>(n));
  unsigned char* p = publicDer_.data();
  i2d_PUBKEY(k, &p);
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestKey::sign(std::string_view text) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return base64Encode(asBytes(sig));
}

std::vector<std::uint8_t> ed25519PublicDer() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("cannot make an Ed25519 key");
  int n = i2d_PUBKEY(k, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_PUBKEY(k, &p);
  EVP_PKEY_free(k);
  return der;
}

FakeTimeService::FakeTimeService(ManualClock& clock, const TestKey& key, std::string label, std::string origin)
    : clock_(clock),
      key_(key),
      label_(std::move(label)),
      origin_(std::move(origin)),
      monoStart_(clock.now()),
      millisStart_(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count()) {}

void FakeTimeService::script(const std::string& url, RouteScript s) {
  std::lock_guard l(mu_);
  scripts_[url] = std::move(s);
}

void FakeTimeService::scriptAll(const std::vector<std::string>& urls, RouteScript s) {
  for (const auto& u : urls) script(u, s);
}

void FakeTimeService::scriptNext(const std::string& url, RouteScript s) {
  std::lock_guard l(mu_);
  next_[url].push_back(std::move(s));
}

void FakeTimeService::clearScripts() {
  std::lock_guard l(mu_);
  scripts_.clear();
  next_.clear();
}

std::int64_t FakeTimeService::serviceMillis() const {
  return millisStart_ + std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - monoStart_).count();
}

std::vector<FakeTimeService::Seen> FakeTimeService::requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

boost::asio::awaitable<Result<net::Response>> FakeTimeService::roundTrip(const Context& ctx, net::Request request) {
  RouteScript s;
  {
    std::lock_guard l(mu_);
    seen_.push_back({request.url, clock_.now()});
    if (auto n = next_.find(request.url); n != next_.end() && !n->second.empty()) {
      s = std::move(n->second.front());
      n->second.pop_front();
    } else if (auto it = scripts_.find(request.url); it != scripts_.end()) {
      s = it->second;
    }
  }
  if (s.during) s.during();
  if (s.kind == RouteScript::Kind::Hang) {
    co_await ctx.wait();
    co_return ctx.err();
  }
  if (Err e = co_await sleepFor(ctx, clock_, s.after)) co_return e;
  if (s.kind == RouteScript::Kind::NetworkError) {
    co_return net::makeNetOpError("dial", "192.0.2.1:443", std::make_error_code(std::errc::connection_refused));
  }
  net::Response resp;
  resp.status = s.status;
  if (s.kind == RouteScript::Kind::Redirect) {
    resp.status = 302;
    resp.headers.add("Location", "https://elsewhere.example/v1/time");
    co_return resp;
  }
  if (s.kind == RouteScript::Kind::Body) {
    resp.body = s.body;
  } else {
    auto req = parseJson(request.body, 4096);
    std::string nonce = req && req->is_object() ? stringOr(*req, "nonce") : "";
    if (s.kind == RouteScript::Kind::WrongNonce) nonce += "x";
    const std::int64_t ms = s.unixMillis ? *s.unixMillis : serviceMillis() + s.offsetMs;
    const std::int64_t signedMs = s.kind == RouteScript::Kind::WrongSignature ? ms + 1 : ms;
    OrderedJson proof;
    proof["nonce"] = nonce;
    proof["unixMillis"] = ms;
    const std::string text = label_ + "\n" + origin_ + "\n" + nonce + "\n" + std::to_string(signedMs) + "\n";
    proof["signature"] = key_.sign(text);
    resp.body = dumpJson(proof);
    if (s.padTo > resp.body.size()) resp.body.insert(resp.body.size() - 1, s.padTo - resp.body.size(), ' ');
  }
  // As the real transport: a body over the request's limit is an error that still tells the status.
  if (request.maxResponseBodyBytes && resp.body.size() > request.maxResponseBodyBytes) {
    co_return Err::withDetail(std::make_shared<net::BodyTooLarge>(resp.status, request.maxResponseBodyBytes),
                              net::errBodyTooLarge.text, Err::make(net::errBodyTooLarge));
  }
  co_return resp;
}

}  // namespace kv::trustedtime::test
