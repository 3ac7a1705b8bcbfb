#include "host/trustedtime/time_routes.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/base/sync.h"
#include "host/net/errors.h"
#include "host/net/http.h"

namespace asio = boost::asio;

namespace kv::trustedtime {

const ErrTag errUnavailable{"trusted_time_unavailable"};
const ErrTag errHttpRejected{"trusted_time_http_rejected"};
const ErrTag errInvalidProof{"trusted_time_invalid_proof"};
const ErrTag errTimeRedirect{"time redirect rejected"};

struct ProofKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Result<ProofKey> ProofKey::parse(std::span<const std::uint8_t> der) {
  auto key = std::make_shared<Key>();
  const unsigned char* p = der.data();
  key->pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  const bool whole = key->pkey && p == der.data() + der.size();
  ERR_clear_error();
  if (!whole) return Err::make("invalid trusted time anchor");
  if (EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_EC) return Err::make("invalid trusted time key");
  ProofKey out;
  out.key_ = std::move(key);
  return out;
}

bool ProofKey::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  if (!key_) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
                  EVP_DigestVerify(md, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

std::string signedText(std::string_view label, std::string_view origin, std::string_view nonce,
                       std::int64_t unixMillis) {
  std::string text;
  text.append(label).push_back('\n');
  text.append(origin).push_back('\n');
  text.append(nonce).push_back('\n');
  text.append(std::to_string(unixMillis)).push_back('\n');
  return text;
}

namespace {

// The proof as a record with case-insensitive keys; a key of the wrong type fails the decoding.
bool decodeProof(std::string_view body, Proof& out) {
  auto doc = parseOrderedJson(body, kMaxProofBytes);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"nonce", &out.nonce}, {"signature", &out.signature}}) {
    const OrderedJson* v = memberFold(*doc, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return false;
    *field = v->get<std::string>();
  }
  const OrderedJson* ms = memberFold(*doc, "unixMillis");
  return !ms || ms->is_null() || readInt64(*ms, out.unixMillis);
}

}  // namespace

ProofCheck checkProof(const ProofContext& context, std::string_view nonce, std::string_view body, Proof* out) {
  Proof p;
  if (body.size() > kMaxProofBytes || !decodeProof(body, p)) return ProofCheck::Invalid;
  if (out) *out = p;
  if (p.nonce != nonce || p.unixMillis < kEarliestProofMillis || p.unixMillis > kLatestProofMillis) {
    return ProofCheck::Invalid;
  }
  auto sig = base64Decode(p.signature, Base64::Std);
  if (!sig) return ProofCheck::BadSignature;
  const std::string text = signedText(context.label, context.origin, p.nonce, p.unixMillis);
  return context.key.verify(text, *sig) ? ProofCheck::Authentic : ProofCheck::BadSignature;
}

bool authenticProof(const ProofContext& context, std::string_view nonce, std::string_view body) {
  return checkProof(context, nonce, body) == ProofCheck::Authentic;
}

std::vector<std::string> TimeRoutes(std::string_view controlOrigin, const std::vector<std::string>& proxies) {
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
  };
  std::vector<std::string> routes{trimmed(controlOrigin) + "/v1/time"};
  for (const auto& p : proxies) routes.push_back(trimmed(p) + "/v1/time");
  return routes;
}

std::string_view category(const Err& err) {
  if (!err) return "none";
  if (is(err, errInvalidProof)) return "invalid_proof";
  if (is(err, errCanceled)) return "cancelled";
  if (net::isTimeout(err)) return "timeout";
  return "network_or_tls_error";
}

namespace {

struct RouteResult {
  std::string body;
  Err err;
};

// Shared by the fetch and its route tasks.
struct FetchState {
  Clock* clock = nullptr;
  std::shared_ptr<net::Client> client;
  std::string request;
  AuthenticCheck authentic;
  RouteReport report;
  Channel<RouteResult> results{kMaxRoutes};
  std::atomic<bool> invalidProof{false};
  std::atomic<bool> rejected{false};
};

constexpr std::size_t kReadLimit = kMaxProofBytes + 1;  // one byte more tells an overlong body

Err statusError(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return Err::make(errUnavailable);
    default:
      return Err::make(errHttpRejected);
  }
}

asio::awaitable<void> routeTask(Context ctx, std::shared_ptr<FetchState> st, int index, std::string url) {
  if (index > 0) {
    const Duration wait = kFirstProxyWait + (index - 1) * kProxyStagger;
    if (Err e = co_await sleepFor(ctx, *st->clock, wait)) {
      st->results.trySend({{}, e});
      co_return;
    }
  }
  const MonoTime start = st->clock->now();
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.add("Content-Type", "application/json");
  req.body = st->request;
  req.maxResponseBodyBytes = kReadLimit;
  auto resp = co_await st->client->send(ctx, std::move(req));

  RouteResult out;
  int status = 0;
  if (!resp) {
    if (const auto* big = as<net::BodyTooLarge>(resp.error())) {
      status = big->status;
      out.err = status == 200 ? Err::make(errInvalidProof) : statusError(status);
    } else {
      // A body that broke off is the route's error, but its status did arrive.
      if (const auto* cut = as<net::BodyReadFailed>(resp.error())) status = cut->status;
      out.err = resp.error();
    }
  } else {
    status = resp->status;
    if (status != 200) {
      out.err = statusError(status);
    } else if (resp->body.size() > kMaxProofBytes || !st->authentic(resp->body)) {
      out.err = Err::make(errInvalidProof);
    } else {
      out.body = std::move(resp->body);
    }
  }
  if (is(out.err, errInvalidProof)) st->invalidProof = true;
  if (is(out.err, errHttpRejected)) st->rejected = true;
  if (st->report) st->report(index, status, st->clock->now() - start, out.err);
  st->results.trySend(std::move(out));
}

}  // namespace

asio::awaitable<Result<std::string>> fetchTimeRoutes(const Context& ctx, FetchSettings settings, std::string nonce,
                                                     std::vector<std::string> routes, AuthenticCheck authentic,
                                                     RouteReport report) {
  if (ctx.done()) co_return ctx.err();
  auto st = std::make_shared<FetchState>();
  st->clock = settings.clock ? settings.clock : &systemClock();
  WithCancel fetch = withTimeout(ctx, *st->clock, kFetchLimit);

  net::TransportSettings ts;
  ts.clock = st->clock;
  ts.dial = settings.dial ? settings.dial : net::tcpDialer();
  ts.tls.minVersion = net::TlsVersion::Tls12;
  ts.tls.insecureSkipVerify = true;
  ts.keepAlive = false;
  ts.maxBodyBytes = kReadLimit;
  net::ClientOptions co;
  co.redirect = net::refuseRedirects(errTimeRedirect);
  co.clock = st->clock;
  std::shared_ptr<net::RoundTripper> transport = settings.transport;
  if (!transport) transport = std::make_shared<net::Transport>(std::move(ts));
  st->client = std::make_shared<net::Client>(transport, std::move(co));
  OrderedJson request;
  request["nonce"] = nonce;
  st->request = dumpJson(request);
  st->authentic = std::move(authentic);
  st->report = std::move(report);

  auto ex = co_await asio::this_coro::executor;
  const std::size_t started = std::min(routes.size(), kMaxRoutes);
  for (std::size_t i = 0; i < started; ++i) spawn(ex, routeTask(fetch.ctx, st, static_cast<int>(i), routes[i]));

  std::optional<std::string> body;
  bool fetchEnded = false;
  std::size_t received = 0;
  while (received < started) {
    auto r = co_await st->results.receive(fetch.ctx);
    if (!r) {
      fetchEnded = true;
      break;
    }
    ++received;
    if (!r->err) {
      body = std::move(r->body);
      break;
    }
  }
  const Err fetchErr = fetch.ctx.err();
  fetch.cancel();
  const Context background;
  while (received < started) {
    auto drained = co_await st->results.receive(background);
    (void)drained;
    ++received;
  }
  transport->closeIdleConnections();

  if (body) co_return std::move(*body);
  if (fetchEnded) {
    if (ctx.done()) co_return ctx.err();
    if (st->invalidProof) co_return Err::make(errInvalidProof);
    if (st->rejected) co_return Err::make(errHttpRejected);
    co_return fetchErr;
  }
  if (st->invalidProof) co_return Err::make(errInvalidProof);
  if (st->rejected) co_return Err::make(errHttpRejected);
  co_return Err::make(errUnavailable);
}

}  // namespace kv::trustedtime
