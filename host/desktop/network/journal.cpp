#include "host/desktop/network/journal.h"

#include <set>

#include "host/base/crypto.h"
#include "host/base/failure.h"
#include "host/desktop/network/native_routes.h"
#include "host/platform/files.h"
#include "host/platform/host_changes.h"
#include "host/platform/protect.h"

namespace kv::desktop {

const ErrTag errInvalidRecoveryJournal{"invalid recovery journal"};
const ErrTag errInvalidRecoveryRoute{"invalid recovery route"};
const ErrTag errInvalidOwnedRecoveryRoute{"invalid owned recovery route"};
const ErrTag errInvalidOwnedRoute{"invalid owned route"};

namespace {

// The temporary name every protected file of the store is written under before it is moved.
constexpr std::string_view kProtectedTempPrefix = ".identity-";

std::filesystem::path journalPath(const UserStore& store) {
  return store.directory() / std::filesystem::path(std::string(kRouteJournalFile));
}

Err recoveryRequired(Err cause, std::string stage = {}) {
  Failure f;
  f.Code = code::kNetworkRecoveryRequired;
  f.Stage = std::move(stage);
  return makeFailure(std::move(f), std::move(cause));
}

}  // namespace

OrderedJson toJson(const routeJournal& j) {
  OrderedJson doc;
  doc["version"] = j.Version;
  doc["pid"] = j.PID;
  if (j.Routes.empty()) {
    doc["routes"] = nullptr;
  } else {
    auto& routes = doc["routes"] = OrderedJson::array();
    for (const auto& r : j.Routes) routes.push_back(toJson(r));
  }
  return doc;
}

Result<routeJournal> decodeJournal(std::string_view text) {
  auto doc = parseJson(text, kMaxJournalBytes);
  if (!doc || !doc->is_object()) return Err::make(errInvalidRecoveryJournal);
  routeJournal j;
  j.Version = 0;
  auto version = doc->find("version");
  auto pid = doc->find("pid");
  if (version == doc->end() || !readInt64(*version, j.Version) || j.Version != 1 || pid == doc->end() ||
      !readInt64(*pid, j.PID) || j.PID < 1 || j.PID > 0xffff'ffffLL) {
    return Err::make(errInvalidRecoveryJournal);
  }
  if (auto routes = doc->find("routes"); routes != doc->end() && !routes->is_null()) {
    if (!routes->is_array() || routes->size() > kMaxJournalRoutes) return Err::make(errInvalidRecoveryJournal);
    j.Routes.reserve(routes->size());
    for (const auto& v : *routes) {
      auto r = decodeRoute(v);
      if (!r) return Err::make(errInvalidRecoveryJournal);
      j.Routes.push_back(std::move(*r));
    }
  }
  for (const auto& r : j.Routes) {
    if (!validOwnedRoute(r)) return Err::make(errInvalidRecoveryRoute);
  }
  return j;
}

namespace {

Result<std::vector<std::uint8_t>> readJournalFile(const UserStore& store) {
  return platform::readFileLimited(journalPath(store), kMaxJournalFileBytes + 1);
}

Result<routeJournal> openJournal(std::span<const std::uint8_t> file) {
  if (file.empty() || file.size() > kMaxJournalFileBytes) return Err::make(errInvalidRecoveryJournal);
  auto plain = platform::unprotectForUser(file, kRouteJournalFile);
  if (!plain) return plain.error();
  auto j = decodeJournal({reinterpret_cast<const char*>(plain->data()), plain->size()});
  crypto::wipe(*plain);
  return j;
}

}  // namespace

Result<routeJournal> loadJournal(const UserStore& store) {
  auto file = readJournalFile(store);
  if (!file) return file.error();
  return openJournal(*file);
}

Err saveJournal(UserStore& store, std::int64_t version, std::int64_t pid, std::span<const Route> routes) {
  routeJournal j{version, pid, {routes.begin(), routes.end()}};
  std::string text = dumpJson(toJson(j));
  std::span<std::uint8_t> plain(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (text.size() > kMaxJournalBytes) {
    crypto::wipe(plain);
    return Err::make("invalid protected state size");
  }
  auto sealed = platform::protectForUser(plain, kRouteJournalFile);
  crypto::wipe(plain);
  if (!sealed) return sealed.error();
  return platform::replaceFile(journalPath(store), *sealed, kProtectedTempPrefix);
}

Err cleanupOwnedRoutes(std::span<const Route> owned, std::span<const Route> live,
                       const std::function<Err(const Route&)>& remove) {
  std::set<routeIdentity> present;
  for (const auto& r : live) present.insert(routeIdentity::of(r));
  for (const auto& r : owned) {
    if (!validOwnedRoute(r)) return Err::make(errInvalidOwnedRecoveryRoute);
  }
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    if (!present.contains(routeIdentity::of(*it))) continue;
    if (Err e = remove(*it)) return e;
  }
  return {};
}

Err routeCommand(const Context& ctx, std::string_view operation, const Route& route, platform::RouteTable& table) {
  if (!validOwnedRoute(route)) return Err::make(errInvalidOwnedRoute);
  if (ctx.done()) return ctx.err();
  return nativeRouteCommand(operation, route.Prefix, route.Index, route.NextHop, route.Metric, table,
                            route.Kind == kOverrideKind);
}

Err recoverNetwork(UserStore& store, const Context& ctx, std::uint32_t pid, platform::RouteTable& table,
                   const std::function<void()>& onStep) {
  auto stepped = [&onStep] {
    if (onStep) onStep();
  };
  // Only a journal file that does not exist means there is nothing to do: a journal that exists
  // but cannot be opened (its protection key gone, say, which reads as "not found" too) may still
  // name planted routes.
  auto file = readJournalFile(store);
  if (!file) {
    if (!is(file.error(), platform::errFileNotFound)) return recoveryRequired(file.error());
    // Changes outside the routes have a recovery file of their own, which may outlive the journal.
    if (Err e = platform::restoreHostChanges(store.directory(), pid)) return recoveryRequired(e, e.message());
    return {};
  }
  auto journal = openJournal(*file);
  // The journal stays for a later recovery, which may read it (or a person may look at it).
  if (!journal) return recoveryRequired(journal.error());
  if (pid > 0 && static_cast<std::int64_t>(pid) != journal->PID) return {};  // another process's routes
  if (!table.elevated()) return makeFailure(code::kAdministratorRequired);
  auto live = nativeRouteSnapshot(ctx, table);
  if (!live) return recoveryRequired(live.error());
  Err e = cleanupOwnedRoutes(journal->Routes, *live, [&](const Route& r) {
    Err removed = routeCommand(ctx, "delete", r, table);
    if (!removed) stepped();
    return removed;
  });
  if (e) return recoveryRequired(e, e.message());
  if (Err h = platform::restoreHostChanges(store.directory(), pid)) return recoveryRequired(h, h.message());
  stepped();
  std::error_code ec;
  std::filesystem::remove(journalPath(store), ec);  // a file already gone is no error here
  if (ec) return recoveryRequired(Err::fromCode(ec, "remove recovery journal"));
  return {};
}

Err UserStore::RecoverNetwork(const Context& ctx, std::uint32_t pid) {
  return recoverNetwork(*this, ctx, pid, platform::systemRouteTable());
}

}  // namespace kv::desktop
