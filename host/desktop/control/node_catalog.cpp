// The node catalog: fetched per language, shared by every caller of that language while one fetch
// runs (in a task of its own, so that one caller giving up does not fail the others), cached for
// 30 s for up to eight languages, and handed out as copies the caller owns.

#include <boost/asio/this_coro.hpp>

#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/control_replies.h"

namespace kv::desktop {
namespace {

std::string normalizedLanguage(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<OrderedJson>>> Client::Nodes(Context ctx, std::string language) {
  if (ctx.done()) co_return ctx.err();
  std::string lang;
  {
    std::lock_guard lock(nodesMu_);
    lang = nodesLanguage_.empty() ? "en" : nodesLanguage_;
    if (!language.empty()) {
      std::string normalized = normalizedLanguage(language);
      if (normalized.size() > kMaxLanguageTag) co_return makeFailure(code::kInvalidRequest);
      nodesLanguage_ = normalized;
      lang = std::move(normalized);
    }
  }
  co_return co_await nodesFor(ctx, std::move(lang));
}

boost::asio::awaitable<Result<std::vector<OrderedJson>>> Client::nodesFor(const Context& ctx, std::string lang) {
  for (;;) {
    if (ctx.done()) co_return ctx.err();
    std::shared_ptr<NodeFlight> flight;
    std::optional<std::vector<OrderedJson>> cached;
    bool start = false;
    bool abandoned = false;
    {
      std::lock_guard lock(nodesMu_);
      if (auto hit = nodesCache_.find(lang); hit != nodesCache_.end() && clock_->now() < hit->second.until) {
        cached = hit->second.rows;
      } else {
        auto it = nodesPending_.find(lang);
        if (it == nodesPending_.end()) {
          if (nodesPending_.size() >= kNodeFetchesAtOnce) co_return makeFailure(code::kBusy);
          auto made = std::make_shared<NodeFlight>();
          made->ctx = withTimeout(lifetime_, *clock_, kNodeFetchLimit);
          it = nodesPending_.emplace(lang, std::move(made)).first;
          start = true;
        }
        flight = it->second;
        abandoned = flight->ctx.ctx.done();
        if (!abandoned) ++flight->waiters;
      }
    }
    if (cached) {
      if (ctx.done()) co_return ctx.err();
      co_return std::move(*cached);
    }
    if (start) {
      auto ex = co_await boost::asio::this_coro::executor;
      spawn(ex, fetchNodes(shared_from_this(), lang, flight));
    }
    if (abandoned) {
      // Its waiters gave it up and it is still finishing: a new fetch follows once it is done.
      if (Err e = co_await flight->done.wait(ctx)) co_return e;
      continue;
    }
    Err waited = co_await flight->done.wait(ctx);
    {
      std::lock_guard lock(nodesMu_);
      // The last waiter to leave stops a fetch nobody wants any more.
      if (--flight->waiters == 0) flight->ctx.cancel();
    }
    if (waited || ctx.done()) co_return ctx.err();
    std::lock_guard lock(nodesMu_);
    if (flight->err) co_return flight->err;
    co_return flight->rows;
  }
}

boost::asio::awaitable<void> Client::fetchNodes(std::shared_ptr<Client> self, std::string lang,
                                                std::shared_ptr<NodeFlight> flight) {
  const Context& ctx = flight->ctx.ctx;
  std::vector<OrderedJson> rows;
  Decode read = readInto(rows, readNodeCatalog);
  Err e = co_await self->authenticated(ctx, "GET", "/v1/nodes?lang=" + queryEscape(lang), std::nullopt, read);
  if (!e && ctx.done()) e = ctx.err();
  {
    std::lock_guard lock(self->nodesMu_);
    if (auto it = self->nodesPending_.find(lang); it != self->nodesPending_.end() && it->second == flight) {
      self->nodesPending_.erase(it);
      if (!e) {
        auto& cache = self->nodesCache_;
        if (!cache.count(lang) && cache.size() >= kNodeCacheLanguages) {
          auto earliest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
            return a.second.until < b.second.until;
          });
          cache.erase(earliest);
        }
        cache[lang] = NodeSnapshot{rows, self->clock_->now() + kNodeCacheFor};
      }
    }
    flight->rows = std::move(rows);
    flight->err = e;
    flight->done.set();
  }
  flight->ctx.cancel();
}

}  // namespace kv::desktop
