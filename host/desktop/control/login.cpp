// The challenge login and the bearer token it yields: cached until shortly before it expires, and
// fetched by at most one login at a time for every caller that needs it meanwhile.

#include <boost/asio/this_coro.hpp>

#include "host/base/failure.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/failure_class.h"

namespace kv::desktop {
namespace {

// The token is given up this long before the server's expiry, so it never dies in flight.
constexpr std::int64_t kTokenMarginSeconds = 30;
constexpr std::int64_t kMinExpiresIn = 31;
constexpr std::int64_t kMaxExpiresIn = 300;

Err invalidResponse() { return makeFailure(code::kInvalidResponse); }

// Stores the reply as it came; the caller judges its fields.
Client::Decode into(OrderedJson& out) {
  return [&out](OrderedJson v) {
    out = std::move(v);
    return Err();
  };
}

std::string textField(const OrderedJson& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<Result<std::pair<std::string, MonoTime>>> Client::login(const Context& ctx) {
  OrderedJson challengeReply;
  OrderedJson ask = OrderedJson::object();
  ask["publicKey"] = public_;
  if (Err e = co_await request(ctx, "POST", "/v1/auth/challenge", ask, "", into(challengeReply))) co_return e;
  const std::string challenge = textField(challengeReply, "challenge");
  if (!validChallengeToken(challenge)) co_return invalidResponse();

  // Bound to this origin and this key, so the signature is worth nothing anywhere else.
  auto signature = sign(loginLabel_ + origin_ + ":" + challenge + ":" + public_);
  if (!signature) co_return signature.error();
  const MonoTime t = clock_->now();

  OrderedJson tokenReply;
  OrderedJson proof = OrderedJson::object();
  proof["publicKey"] = public_;
  proof["challenge"] = challenge;
  proof["signature"] = *signature;
  if (Err e = co_await request(ctx, "POST", "/v1/auth/token", proof, "", into(tokenReply))) co_return e;
  std::int64_t expiresIn = 0;
  const std::string token = textField(tokenReply, "accessToken");
  const bool timed = tokenReply.is_object() && tokenReply.contains("expiresIn") &&
                     readInt64(tokenReply["expiresIn"], expiresIn);
  if (textField(tokenReply, "tokenType") != "Bearer" || !timed || expiresIn < kMinExpiresIn ||
      expiresIn > kMaxExpiresIn || !validChallengeToken(token)) {
    co_return invalidResponse();
  }
  co_return std::make_pair(token, t + std::chrono::seconds(expiresIn - kTokenMarginSeconds));
}

boost::asio::awaitable<void> Client::loginTask(std::shared_ptr<Client> self, std::shared_ptr<Flight> flight) {
  // Its own limit, independent of every waiter: one caller giving up must not fail the others.
  WithCancel limited = withTimeout(self->lifetime_, *self->clock_, kLoginLimit);
  auto result = co_await self->login(limited.ctx);
  {
    std::lock_guard lock(self->authMu_);
    if (result) {
      self->token_ = result->first;
      self->deadline_ = result->second;
      flight->token = result->first;
    } else {
      flight->err = result.error();
    }
    self->authPending_.reset();
  }
  flight->done.set();
  limited.cancel();
}

boost::asio::awaitable<Result<std::string>> Client::credentials(Context ctx) {
  if (ctx.done()) co_return ctx.err();
  std::optional<std::string> cached;
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(authMu_);
    if (deadline_ && clock_->now() < *deadline_) {
      cached = token_;
    } else {
      if (!authPending_) {
        authPending_ = std::make_shared<Flight>();
        start = true;
      }
      flight = authPending_;
    }
  }
  if (cached) co_return std::move(*cached);
  if (start) {
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, loginTask(shared_from_this(), flight));
  }

  Err waited = co_await flight->done.wait(ctx);
  if (waited) co_return waited;
  if (ctx.done()) co_return ctx.err();
  std::lock_guard lock(authMu_);
  if (flight->err) co_return flight->err;
  co_return flight->token;
}

boost::asio::awaitable<Err> Client::reauthenticate(Context ctx) {
  if (ctx.done()) co_return ctx.err();
  {
    std::lock_guard lock(authMu_);
    token_.clear();
    deadline_.reset();
  }
  auto token = co_await credentials(ctx);
  co_return token ? Err() : token.error();
}

}  // namespace kv::desktop
