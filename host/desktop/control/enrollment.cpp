// Enrollment: the device key turned into an issued identity for one node, checked before it is
// kept, retried when the issued certificate does not verify, and renewed an hour before it ends.

#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/desktop/control/client.h"

#include "host/base/crypto.h"
#include "host/desktop/control/failure_class.h"

namespace kv::desktop {
namespace {

constexpr int kEnrollmentAttempts = 3;
constexpr Duration kRetryWaits[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};

std::int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Unlock {
  AsyncLock& lock;
  ~Unlock() { lock.unlock(); }
};

}  // namespace

boost::asio::awaitable<Err> Client::validateAtTrustedTime(Context ctx, std::string expected, bool allowExpired,
                                                          Registration r) {
  Err first = validateRegistration(r, facts(), expected, allowExpired, trusted_.now());
  if (!first || !issuedCertificateDateError(first) || origin_ != trusted_.builtinOrigin || !trusted_.sync) {
    co_return first;
  }
  // The clock may be what is wrong: one fresh proof, then judge again.
  Err synced = co_await trusted_.sync(ctx);
  if (synced) co_return first;
  co_return validateRegistration(r, facts(), expected, allowExpired, trusted_.now());
}

boost::asio::awaitable<Err> Client::enrollOnceLocked(const Context& ctx, std::string node) {
  if (!node.empty() && !validNodeId(node)) co_return Err::make(errInvalidNode);

  OrderedJson challengeReply;
  Decode keepChallenge = [&challengeReply](OrderedJson v) {
    challengeReply = std::move(v);
    return Err();
  };
  if (Err e = co_await request(ctx, "POST", "/v1/challenge", OrderedJson::object(), "", keepChallenge)) co_return e;
  std::string challenge;
  if (challengeReply.is_object()) {
    auto it = challengeReply.find("challenge");
    if (it != challengeReply.end() && it->is_string()) challenge = it->get<std::string>();
  }
  if (!validChallengeToken(challenge)) co_return makeFailure(code::kInvalidResponse);

  auto signature = sign(enrollmentLabel_ + challenge);
  if (!signature) co_return signature.error();
  OrderedJson ask = OrderedJson::object();
  ask["connectionProtocol"] = std::string(kConnectionLeaseProtocol);
  ask["challenge"] = challenge;
  ask["publicKey"] = public_;
  ask["signature"] = *signature;
  if (!node.empty()) ask["nodeId"] = node;
  std::optional<Registration> issued;
  Decode keepRegistration = [&issued](OrderedJson v) {
    auto r = Registration::fromJson(v);
    if (!r) return r.error();
    issued = std::move(*r);
    return Err();
  };
  if (Err e = co_await request(ctx, "POST", "/v1/register", ask, "", keepRegistration)) co_return e;

  Err invalid = co_await validateAtTrustedTime(ctx, node, false, *issued);
  if (invalid) {
    if (as<IssuedCertificateValidationError>(invalid)) co_return invalid;
    co_return failureCausedBy(code::kInvalidResponse, invalid);
  }
  if (ctx.done()) co_return ctx.err();

  std::optional<OrderedJson> pending;
  {
    std::shared_lock lock(mu_);
    // The inner root is what the gateway's inner TLS trusts; a new one would strand the session.
    if (registration_ && registration_->RootDER != issued->RootDER) co_return makeFailure(code::kInvalidResponse);
    pending = pendingConnection_;
  }
  if (save_) {
    State state{key_, issued->toJson(), std::move(pending)};
    Err saved = co_await runBlocking([&] { return save_(state); });
    crypto::wipe(state.key);  // the copy of the private key lives no longer than the save
    if (saved) co_return failureCausedBy(code::kIdentityUnavailable, saved);
  }
  std::unique_lock lock(mu_);
  registration_ = std::move(*issued);
  co_return Err();
}

boost::asio::awaitable<Err> Client::retryIssuedEnrollment(const Context& ctx, std::string node) {
  WithCancel limited = withTimeout(ctx, *clock_, kEnrollmentLimit);
  struct End {
    CancelFn cancel;
    ~End() { cancel(); }
  } end{limited.cancel};
  Err last;
  for (int attempt = 0; attempt < kEnrollmentAttempts; ++attempt) {
    if (limited.ctx.done()) co_return limited.ctx.err();
    Err e = co_await enrollOnceLocked(limited.ctx, node);
    if (limited.ctx.done()) co_return limited.ctx.err();
    if (!e) co_return Err();
    if (!as<IssuedCertificateValidationError>(e)) co_return e;
    last = e;
    if (attempt + 1 < kEnrollmentAttempts) {
      Err slept = co_await sleepFor(limited.ctx, *clock_, kRetryWaits[attempt]);
      if (slept) co_return slept;
    }
  }
  const bool dated = issuedCertificateDateError(last);
  co_return failureCausedBy(dated ? code::kCertificateDateInvalid : code::kInvalidResponse, last,
                            "issued_certificate");
}

boost::asio::awaitable<Err> Client::ensure(Context ctx) {
  Err locked = co_await enrollMu_.lock(ctx);
  if (locked) co_return locked;
  Unlock unlock{enrollMu_};
  if (ctx.done()) co_return ctx.err();
  std::string node;
  {
    std::shared_lock lock(mu_);
    if (registration_ && unixMillis(trusted_.now() + kRenewBefore) < registration_->ExpiresAt) co_return Err();
    if (registration_) node = registration_->configText("nodeId");
  }
  co_return co_await retryIssuedEnrollment(ctx, node);
}

boost::asio::awaitable<Result<OrderedJson>> Client::Select(Context ctx, std::string node) {
  if (auto runtime = Runtime.lock(); runtime && runtime->Active()) co_return makeFailure(code::kBusy);
  {
    Err locked = co_await enrollMu_.lock(ctx);
    if (locked) co_return locked;
    Unlock unlock{enrollMu_};
    Err enrolled = co_await retryIssuedEnrollment(ctx, std::move(node));
    if (enrolled) co_return enrolled;
  }
  co_return summary();
}

OrderedJson Client::summary() const {
  std::shared_lock lock(mu_);
  return selectionSummary(registration_);
}

}  // namespace kv::desktop
