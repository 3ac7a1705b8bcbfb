/*
 * Builds the control-plane client around the device key and carries its HTTP calls. New checks the
 * origin and key, derives the device identity, takes or builds the HTTP client and accepts a
 * stored registration only once it validates. A logged-in call runs from authenticated through
 * ensure and credentials to request, which checks and composes it, and then to send, which turns
 * the reply into decoded JSON or an error. The HTTP client and its fallback are guarded by
 * httpMu_, the registration and pending lease by mu_, the token by authMu_. The bypass settings
 * take the connection manager's state lock first and bypassMu_ second.
 */
#include "host/desktop/control/client.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/desktop/control/control_http.h"
#include "host/desktop/store/device_key.h"
#include "host/desktop/control/failure_class.h"
#include "host/net/errors.h"
#include "host/net/url.h"
#include "host/trustedtime/clock.h"
#include "host/trustedtime/tls_dial.h"

namespace kv::desktop {

const ErrTag errInvalidControlOrigin{"invalid control origin"};
const ErrTag errInvalidApiPath{"invalid API path"};
const ErrTag errInvalidRequest{"invalid request"};
const ErrTag errInvalidNode{"invalid node"};

namespace {

// Only a scheme, a host and an optional port: a path (a trailing "/" included), a query, a
// fragment or user information would change what every request URL means.
bool validOrigin(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(origin.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view authority = origin.substr(sep + 3);
  if (scheme != "https" || authority.empty() || authority.find_first_of("/?#@\\") != std::string_view::npos) {
    return false;
  }
  // An authority such as ":443" is not empty yet names no host, so the host is checked after
  // parsing.
  auto url = net::parseUrl(origin);
  return url && !url->host.empty();
}

// Without a "?" find gives npos and substr keeps the whole path; "/v1/nodes?x=1" becomes
// "/v1/nodes".
std::string pathOnly(std::string_view path) { return std::string(path.substr(0, path.find('?'))); }

// The node catalog is matched exactly once its query is cut off, the support calls by their
// 12-byte prefix. So "/v1/nodes?x=1" gets 524,288 bytes, while "/v1/nodes/a" gets the general
// 65,536.
std::size_t replyLimit(std::string_view path) {
  if (pathOnly(path) == "/v1/nodes") return kNodesReplyLimit;
  if (path.substr(0, 12) == "/v1/support/") return kSupportReplyLimit;
  return kReplyLimit;
}

// Walks the whole cause chain, because the Failure that holds the status may be wrapped in another
// error.
bool has401(const Err& err) {
  for (Err e = err; e; e = e.cause()) {
    if (const auto* f = dynamic_cast<const Failure*>(e.detail()); f && f->Status == 401) return true;
  }
  return false;
}

// One deleter with two overloads serves the unique_ptr of either OpenSSL type.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// What one send gave: a response, or the status and head whose body could not be read (too
// large or cut), or a transport error.
struct Sent {
  std::optional<net::Response> response;
  int status = 0;
  net::Headers headers;
  Err bodyError;  // with `status`: the body was not read
  Err transport;
};

// Sorts a result by how much of the reply arrived. An oversized or cut body still leaves its
// status, so a 503 with a broken body is judged as a 503. A transport error leaves status at 0, so
// callers must test `transport` before they compare the status.
Sent judge(Result<net::Response> r) {
  Sent s;
  if (r) {
    s.status = r->status;
    s.headers = r->headers;
    s.response = std::move(*r);
    return s;
  }
  const Err& e = r.error();
  if (const auto* big = as<net::BodyTooLarge>(e)) {
    s.status = big->status;
    s.headers = big->headers;
    s.bodyError = e;
  } else if (const auto* cut = as<ResponseBodyError>(e)) {
    s.status = cut->status;
    s.headers = cut->headers;
    s.bodyError = e;
  } else {
    s.transport = e;
  }
  return s;
}

// The wait of a 429 comes from its head, which stays readable when its body was too long or cut.
Err serviceFailure(const Sent& s, WallTime now) {
  Failure f;
  f.Code = code::kService;
  f.Status = s.status;
  if (s.status == 429) f.RetryAfter = retryAfterSeconds(s.headers.get("Retry-After").value_or(""), now);
  return makeFailure(std::move(f));
}

// Wipes the key bytes a caller handed over on every way out of New that leaves them behind.
struct KeyGuard {
  std::vector<std::uint8_t>& key;
  ~KeyGuard() { crypto::wipe(key); }
};

}  // namespace

// Puts the status into the error's detail, where judge finds it again, and keeps the read error as
// the cause.
Err makeResponseBodyError(int status, Err cause) {
  return Err::withDetail(std::make_shared<ResponseBodyError>(status), "http: response body read failed",
                         std::move(cause));
}

TrustedTime processTrustedTime(std::string builtinOrigin) {
  TrustedTime t;
  // The process clock is looked up at each sync instead of being captured, so one that is absent
  // now can still be found later. The lambda captures nothing, so its coroutine does not depend on
  // the closure's lifetime; the caller's context, taken by reference, must last until the await
  // ends.
  t.now = [] { return trustedtime::Now(); };
  t.sync = [](const Context& ctx) -> boost::asio::awaitable<Err> {
    auto clock = trustedtime::ProcessClock();
    if (!clock) co_return Err::make("trusted clock is not running");
    co_return co_await clock->syncRound(ctx, true, false);
  };
  t.builtinOrigin = std::move(builtinOrigin);
  return t;
}

boost::asio::awaitable<Result<std::shared_ptr<Client>>> Client::New(Context ctx, Options options) {
  // `options` is a parameter kept in the coroutine frame and outlives this local, so the reference
  // is still valid when the guard wipes it.
  KeyGuard keyGuard{options.key};
  if (!validOrigin(options.origin)) co_return Err::make(errInvalidControlOrigin);
  auto pub = devicePublicKey(options.key);
  if (!pub) co_return makeFailure(code::kIdentityUnavailable);

  auto c = std::make_shared<Client>();
  c->origin_ = std::move(options.origin);
  // A copy, since the guard wipes the caller's bytes. When a later step fails, releasing `c` runs
  // the destructor, which wipes this copy too.
  c->key_ = options.key;
  c->publicDer_ = std::move(*pub);
  c->public_ = base64Encode(c->publicDer_);
  c->deviceId_ = hexEncode(crypto::sha256(c->publicDer_));
  // A raw pointer: a supplied clock must outlive the client.
  c->clock_ = options.clock ? options.clock : &systemClock();
  c->trustedClock_ = options.trustedClock;
  c->systemRoots_ = options.systemRoots;
  c->resolve_ = std::move(options.resolve);
  c->controlTransport_ = options.http && options.controlTransport;
  std::shared_ptr<net::Client> http = options.http;
  if (!http) {
    // Reads the clock here, and the origin and public key below, from `c`, so those fields have to
    // be set before this point.
    ControlHttpOptions built{.dial = std::move(options.dial), .clock = c->clock_, .roots = options.systemRoots,
                             .trusted = options.trustedClock};
    if (!options.controlProxies.empty()) {
      ControlTransportSetup proxies;
      proxies.proxies = std::move(options.controlProxies);
      proxies.proxyCaPem = std::move(options.proxyCaPem);
      proxies.proxyLoginLabel = std::move(options.proxyLoginLabel);
      proxies.publicKeyDer = c->publicDer_;
      // The proxies' logins are signed with the device key; the client owns its transport, so
      // the transport holds the client only weakly.
      proxies.sign = [weak = std::weak_ptr<Client>(c)](std::string_view text) -> Result<std::string> {
        auto self = weak.lock();
        if (!self) return Err::make("control client closed");
        return self->sign(text);
      };
      built.proxies = std::move(proxies);
    }
    auto made = buildControlHttpClient(c->origin_, std::move(built));
    if (!made) co_return made.error();
    http = made->client;
    c->fallback_ = made->fallback;
    // A cut GET is worth one more try only where the fallback can move it onto a healthy route.
    c->controlTransport_ = made->fallback != nullptr;
  }
  // Applies to a supplied client as well as the default one; send reports a refused redirect as
  // errRedirectRejected.
  c->http_ = withoutRedirects(*http);
  c->save_ = std::move(options.save);
  c->pendingConnection_ = std::move(options.pendingLease);
  c->trusted_ = std::move(options.trusted);
  // trustedNowMs calls this function without testing it, so it must be set even when no trusted
  // time was supplied.
  if (!c->trusted_.now) c->trusted_.now = [clock = c->clock_] { return clock->wallNow(); };
  c->loginLabel_ = std::move(options.loginLabel);
  c->enrollmentLabel_ = std::move(options.enrollmentLabel);
  c->primaryResumeLabel_ = std::move(options.primaryResumeLabel);
  c->lifetime_ = std::move(options.lifetime);

  if (options.registration) {
    // Comes last because the validation runs on `c` and needs the fields set above. An expired
    // registration is accepted here, since ensure can enroll anew. The validator gets its own
    // copy, which leaves `reg` intact for the move, and mu_ is not needed while New has yet to
    // return the client.
    auto reg = Registration::fromJson(*options.registration);
    if (!reg) co_return failureCausedBy(code::kIdentityUnavailable, reg.error());
    Err invalid = co_await c->validateAtTrustedTime(ctx, "", true, *reg);
    if (invalid) co_return failureCausedBy(code::kIdentityUnavailable, invalid);
    c->registration_ = std::move(*reg);
  }
  co_return c;
}

Client::~Client() { crypto::wipe(key_); }

// The returned shared_ptr keeps the client alive for its user even if setHttpClient swaps it
// during a request.
std::shared_ptr<net::Client> Client::httpClient() const {
  std::shared_lock lock(httpMu_);
  return http_;
}

OrderedJson Client::ControlDiagnostics() const {
  std::shared_lock lock(httpMu_);
  return fallback_ ? fallback_->diagnostics() : OrderedJson();
}

void Client::ResetControlNetwork() {
  {
    // A shared lock is enough: the reset changes the fallback object, not the pointer, and a swap
    // waits until it is finished.
    std::shared_lock lock(httpMu_);
    if (fallback_) fallback_->reset();
  }
  // Copied out under the lock and called after it, so the function may itself call
  // setTunnelNetworkWake without deadlock.
  std::function<void()> wake;
  {
    std::lock_guard lock(wakeMu_);
    wake = tunnelNetworkWake_;
  }
  if (wake) wake();
}

// A reset that has already copied the previous function can still call it after this returns, so
// whatever that function captures must remain usable.
void Client::setTunnelNetworkWake(std::function<void()> wake) {
  std::lock_guard lock(wakeMu_);
  tunnelNetworkWake_ = std::move(wake);
}

// Both pointers change under one lock, so a client is not left paired with its predecessor's
// fallback. Omitting `fallback` clears it, after which the diagnostics are null and the route
// reads "unknown". controlTransport_ is left as it was.
void Client::setHttpClient(std::shared_ptr<net::Client> client, std::shared_ptr<ControlFallback> fallback) {
  std::unique_lock lock(httpMu_);
  http_ = std::move(client);
  fallback_ = std::move(fallback);
}

Result<std::string> Client::sign(std::string_view text) const {
  // d2i_AutoPrivateKey advances the pointer it is given, so it gets a local one.
  const unsigned char* p = key_.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_.size())));
  std::unique_ptr<EVP_MD_CTX, PkeyFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // With a null buffer the signing call only reports the largest possible size; the second call
  // below does the signing.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return Err::make("device key: signing failed");
  }
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
      1) {
    return Err::make("device key: signing failed");
  }
  // A DER ECDSA signature varies in length: for P-256 the reported maximum is 72 bytes, and a real
  // one is often 70 or 71. The unused tail must go before encoding.
  sig.resize(len);
  return base64Encode(sig);
}

// Read without a lock, so these three fields must not change once New has handed out the client.
IdentityFacts Client::facts() const { return {deviceId_, publicDer_, origin_}; }

// Gives a copy, so the caller can use it across a suspension without holding mu_.
std::optional<Registration> Client::registration() const {
  std::shared_lock lock(mu_);
  return registration_;
}

std::optional<OrderedJson> Client::pendingConnection() const {
  std::shared_lock lock(mu_);
  return pendingConnection_;
}

std::int64_t Client::wallNowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wallNow().time_since_epoch()).count();
}

std::int64_t Client::trustedNowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(trusted_.now().time_since_epoch()).count();
}

// Takes the route selected at the moment of the call; no fallback, an unset transport flag or an
// empty name all give "unknown".
std::string Client::observedRoute() const {
  std::shared_lock lock(httpMu_);
  if (!fallback_ || !controlTransport_) return "unknown";
  std::string route = fallback_->selectedRouteName();
  return route.empty() ? "unknown" : route;
}

// Adds a row to the lease failure log for a failed lease call; a path for which leaseOperation
// gives an empty name is ignored. `body` may be empty, as send passes no text for a reply that is
// oversized or invalid.
void Client::recordLease(const std::string& path, int status, std::string_view body, const char* kind,
                         MonoTime start) {
  const std::string operation = leaseOperation(path);
  if (operation.empty()) return;
  // For a node without leases a 404 from the status query is an ordinary answer.
  if (operation == "status" && status == 404) {
    auto r = registration();
    if (!r || r->configText("connectionProtocol") != kConnectionLeaseProtocol) return;
  }
  const LeaseReplyReason reason = readLeaseReplyReason(body);
  const std::int64_t now = wallNowMs();
  LeaseResponseFailure row;
  row.Timestamp = now;
  row.Operation = operation;
  row.Status = status;
  row.Code = normalizeBackendCode(reason.error);
  row.Kind = kind;
  row.Enabled = reason.enabled;
  // Measured on the monotonic clock from the start of request, so a change of the wall clock does
  // not distort it.
  row.ElapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start).count();
  row.Route = observedRoute();
  responseFailures_.record(std::move(row), now);
}

std::vector<LeaseResponseFailure> Client::LeaseResponseFailures() const { return responseFailures_.rows(wallNowMs()); }

void Client::RestoreLeaseResponseFailures(std::string_view data) { responseFailures_.restore(data, wallNowMs()); }

bool Client::connectionActive() const {
  auto runtime = Runtime.lock();
  return runtime && runtime->Active();
}

std::optional<Json> Client::diagnosticsSnapshot() const {
  auto runtime = Runtime.lock();
  if (!runtime) return std::nullopt;
  Json snapshot = runtime->Diagnostics();
  // These assignments replace entries of the same name in the manager's snapshot.
  snapshot["recentNodeProbes"] = ProbeDiagnostics();
  snapshot["backendTransport"] = Json(ControlDiagnostics());
  return snapshot;
}

boost::asio::awaitable<Err> Client::request(Context ctx, std::string method, std::string path,
                                            std::optional<OrderedJson> body, std::string token, Decode decode) {
  const MonoTime start = clock_->now();
  WithCancel limited = withTimeout(ctx, *clock_, kControlRequestLimit);
  // Cancels the derived context on every way out, early error returns included.
  struct End {
    CancelFn cancel;
    ~End() { cancel(); }
  } end{limited.cancel};

  if (path.substr(0, 4) != "/v1/" || path.find("..") != std::string::npos) co_return Err::make(errInvalidApiPath);
  net::Request req;
  req.method = method;
  req.url = origin_ + path;
  if (body) {
    std::string text = dumpJson(*body);
    // Counts serialised bytes; exactly 750,000 still passes.
    if (text.size() > kMaxRequestBodyBytes) co_return Err::make(errInvalidRequest);
    req.body = std::move(text);
    req.headers.set("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  // Checked before anything is sent, so a line break in the token cannot add a header. The method
  // is tested as a header name because HTTP gives both the same token syntax.
  if (!net::parseUrl(req.url) || !net::validHeaderField("Authorization", "Bearer " + token) ||
      !net::validHeaderField(method, "")) {
    co_return makeFailure(code::kRequestFailed);
  }
  // The same limit caps the body read and the JSON parse.
  const std::size_t limit = replyLimit(path);
  req.maxResponseBodyBytes = limit;
  co_return co_await send(limited.ctx, req, path, start, limit, decode);
}

boost::asio::awaitable<Err> Client::send(const Context& ctx, const net::Request& req, const std::string& path,
                                         MonoTime start, std::size_t limit, const Decode& decode) {
  // Held for the whole call, so a second try uses the same client even if it is swapped meanwhile.
  std::shared_ptr<net::Client> http = httpClient();
  Sent sent = judge(co_await http->send(ctx, req));
  // A refused redirect is the server asking for something this client never does, not a
  // transport failure worth a retry.
  if (is(sent.transport, errRedirectRejected)) co_return Err::make(errRedirectRejected);
  if (sent.transport) co_return controlRequestFailure(sent.transport);
  // A reply that arrives just as the context ends is dropped, and the call reports the context's
  // error.
  if (ctx.done()) co_return controlRequestFailure(ctx.err());

  // Only 200 is success; a 204 is a service failure as well. This comes before any look at the
  // body error, so a cut 401 still reaches authenticated as a 401.
  if (sent.status != 200) {
    std::string_view kept;
    // A longer error body is not examined; the row is then recorded without the service's reason.
    if (sent.response && sent.response->body.size() <= kLeaseDiagnosticBodyBytes) kept = sent.response->body;
    recordLease(path, sent.status, kept, "http_error", start);
    co_return serviceFailure(sent, clock_->wallNow());
  }

  // A GET whose body was cut on its way goes once more: the route fallback may heal the path.
  if (sent.bodyError && req.method == "GET" && controlTransport_ && !as<net::BodyTooLarge>(sent.bodyError) &&
      transientProbeError(sent.bodyError) && !ctx.done()) {
    // The new result replaces the first one entirely. There is no third try: a second cut body
    // falls through and ends as an invalid response. An oversized body is not retried, as the
    // limit would be the same.
    sent = judge(co_await http->send(ctx, req));
    if (sent.transport) co_return controlRequestFailure(sent.transport);
    if (sent.status != 200) co_return serviceFailure(sent, clock_->wallNow());
  }
  if (ctx.done()) co_return controlRequestFailure(ctx.err());

  Err bad = sent.bodyError;
  if (!bad) {
    // The dereference is valid because judge sets `response` whenever there is neither a transport
    // nor a body error. Without `decode` the reply must still parse.
    auto parsed = parseOrderedJson(sent.response->body, limit);
    if (!parsed) {
      bad = parsed.error();
    } else if (decode) {
      bad = decode(std::move(*parsed));
    }
  }
  if (bad) {
    recordLease(path, 200, "", "invalid_response", start);
    co_return failureCausedBy(code::kInvalidResponse, bad);
  }
  co_return Err();
}

boost::asio::awaitable<Err> Client::authenticated(Context ctx, std::string method, std::string path,
                                                  std::optional<OrderedJson> body, Decode decode) {
  if (Err e = co_await ensure(ctx)) co_return e;
  auto token = co_await credentials(ctx);
  if (!token) co_return token.error();
  // Arguments are copied here because the retry needs them again. A 401 reply returns before
  // `decode` runs, so the caller's destination is untouched when the second try starts.
  Err result = co_await request(ctx, method, path, body, *token, decode);
  if (!has401(result)) co_return result;
  {
    // Only the token that failed: one refreshed meanwhile by another caller stays.
    std::lock_guard lock(authMu_);
    // If two calls fail with token A and the first has already obtained B, the second finds B
    // here, keeps it and retries with it instead of forcing another login.
    if (token_ == *token) {
      token_.clear();
      deadline_.reset();
    }
  }
  // The mutex is released before this suspension, since a coroutine may resume on another thread
  // and a std::mutex must be unlocked by its owner. A second 401 goes to the caller.
  auto fresh = co_await credentials(ctx);
  if (!fresh) co_return fresh.error();
  co_return co_await request(ctx, std::move(method), std::move(path), std::move(body), *fresh, std::move(decode));
}

boost::asio::awaitable<MethodResult> Client::bypass(const Context& ctx, const std::string& method,
                                                    const Json& arguments) {
  // The manager's lock first, so that no session starts on settings that are being replaced.
  std::shared_ptr<ConnectionRuntime> runtime = Runtime.lock();
  if (runtime) {
    // Returns before the guard below exists, so a lock that was not obtained is not released.
    if (Err e = co_await runtime->LockState(ctx)) co_return MethodResult{nullptr, e};
  }
  // Declared after `runtime` and before the bypass guard, so bypassMu_ is released first, then the
  // state lock, and the manager is still alive for both.
  struct UnlockState {
    ConnectionRuntime* runtime;
    ~UnlockState() {
      if (runtime) runtime->UnlockState();
    }
  } unlockState{runtime.get()};
  // Only the change is refused while a session exists; reading the settings still works.
  if (method == "setBypassRules" && runtime && runtime->SessionExistsLocked()) {
    co_return MethodResult{nullptr, makeFailure(code::kBusy)};
  }
  Err locked = co_await bypassMu_.lock(ctx);
  if (locked) co_return MethodResult{nullptr, locked};
  struct Unlock {
    AsyncLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{bypassMu_};
  // The context may have ended by the time the lock is granted; no save is started then.
  if (ctx.done()) co_return MethodResult{nullptr, ctx.err()};

  // Any other method name skips this block and is answered as a read.
  if (method == "setBypassRules") {
    BypassRead decoded = decodeBypass(dumpJson(arguments));
    if (decoded.error) co_return MethodResult{nullptr, decoded.error};
    if (!SaveBypass) co_return MethodResult{nullptr, Err::make("Could not save bypass rules.")};
    // The store's files go through the platform's data protection: off the I/O threads.
    Err saved = co_await runBlocking([&] { return SaveBypass(decoded.settings); });
    if (saved) co_return MethodResult{nullptr, saved};
  }
  if (!LoadBypass) co_return MethodResult{bypassJson(BypassSettings{}), {}};
  // Read back after a save too, so the reply shows what the store holds, not what was sent. A read
  // error is returned beside the settings, even when the save succeeded.
  BypassRead stored = co_await runBlocking([&] { return LoadBypass(); });
  co_return MethodResult{bypassJson(stored.settings), stored.error};
}

}  // namespace kv::desktop
