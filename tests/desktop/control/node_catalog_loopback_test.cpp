// The node catalog against the reference service, on the client's manual clock: languages as the
// host sends them, one fetch shared by the callers of a language, 30 s of cache for up to eight
// languages, at most four fetches at once, and catalogs that break a rule cached nowhere.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "testbed_client.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::failureOf;

using Rows = Result<std::vector<OrderedJson>>;

struct NodeCatalogLoopback : ::testing::Test, fakes::TestbedClient {
  std::shared_ptr<Client> client;

  void SetUp() override {
    client = make(options(true));
    ASSERT_TRUE(client);
  }

  Rows nodes(std::string lang = {}) {
    return run([c = client, lang] { return c->Nodes(Context(), lang); });
  }
  // A read left running, with the context it can be given up by.
  std::future<std::optional<Rows>> start(std::string lang, Context ctx = {}) {
    return asio::co_spawn(
        runtime().executor(),
        [c = client, lang, ctx]() -> asio::awaitable<std::optional<Rows>> { co_return co_await c->Nodes(ctx, lang); },
        asio::use_future);
  }
  std::vector<std::string> askedLanguages() {
    std::vector<std::string> out;
    for (const auto& e : requests("/v1/nodes")) out.push_back(e.query);
    return out;
  }
  bool served(std::size_t n) {
    return tb().log().waitUntil(
        [n](const std::vector<testbed::LogEntry>& log) {
          std::size_t k = 0;
          for (const auto& e : log) k += e.path == "/v1/nodes";
          return k >= n;
        },
        10s);
  }
};

TEST_F(NodeCatalogLoopback, LanguagesAreSentLowerCaseWithHyphensAndRemembered) {
  auto zh = nodes("zh_CN");
  ASSERT_TRUE(zh) << zh.error().message();
  ASSERT_EQ(zh->size(), 3u);
  EXPECT_EQ((*zh)[0]["id"], "testbed-1");
  EXPECT_EQ((*zh)[0]["name"], "湖畔");
  auto again = nodes();  // the language named last, from the cache
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0]["name"], "湖畔");
  EXPECT_EQ(askedLanguages(), std::vector<std::string>{"lang=zh-cn"});

  const Failure f = failureOf(nodes(std::string(36, 'x')).error());
  EXPECT_EQ(f.Code, "invalid_request");
  ASSERT_TRUE(nodes(std::string(35, 'y')));
  EXPECT_EQ(askedLanguages().back(), "lang=" + std::string(35, 'y'));
  auto en = nodes("EN");
  ASSERT_TRUE(en);
  EXPECT_EQ((*en)[0]["name"], "Lakeside");
  // A caller's copy is its own: the cache keeps what the server sent.
  (*en)[0]["name"] = "changed";
  EXPECT_EQ((*nodes("en"))[0]["name"], "Lakeside");
}

TEST_F(NodeCatalogLoopback, OneFetchServesEveryCallerAndTheCacheLastsThirtySeconds) {
  fault(R"({"target":"control","path":"/v1/nodes","delayMs":200,"count":1})");
  auto a = start("en");
  auto b = start("en");
  ASSERT_TRUE(*a.get());
  ASSERT_TRUE(*b.get());
  EXPECT_EQ(requests("/v1/nodes").size(), 1u);
  clock.advance(10s);
  ASSERT_TRUE(nodes("en"));
  EXPECT_EQ(requests("/v1/nodes").size(), 1u);
  clock.advance(21s);
  ASSERT_TRUE(nodes("en"));
  EXPECT_EQ(requests("/v1/nodes").size(), 2u);
}

TEST_F(NodeCatalogLoopback, AtMostFourLanguagesAreFetchedAtOnce) {
  fault(R"({"target":"control","path":"/v1/nodes","action":"hang"})");
  std::vector<std::future<std::optional<Rows>>> hung;
  for (const char* lang : {"en", "fr", "ru", "th"}) hung.push_back(start(lang));
  ASSERT_TRUE(served(4));
  EXPECT_EQ(failureOf(nodes("ms").error()).Code, "busy");
  // Released, the hung answers end as closed connections, and each fetch is moved once more.
  tb().faults().clear();
  for (auto& f : hung) EXPECT_TRUE(*f.get());
  EXPECT_TRUE(nodes("ms"));
}

TEST_F(NodeCatalogLoopback, TheNinthLanguageTakesThePlaceOfTheOneDueFirst) {
  const std::vector<std::string> langs = {"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8"};
  for (const auto& l : langs) {
    ASSERT_TRUE(nodes(l));
    clock.advance(1s);
  }
  ASSERT_TRUE(nodes("l9"));
  const std::size_t before = requests("/v1/nodes").size();
  for (const auto& l : {"l2", "l8", "l9"}) ASSERT_TRUE(nodes(l));
  EXPECT_EQ(requests("/v1/nodes").size(), before);
  ASSERT_TRUE(nodes("l1"));
  EXPECT_EQ(requests("/v1/nodes").size(), before + 1);
}

TEST_F(NodeCatalogLoopback, ACatalogThatBreaksARuleIsRefusedAndNotCached) {
  for (const char* spoil : {"overflow", "duplicateId", "malformedId"}) {
    fault(std::string(R"({"target":"control","path":"/v1/nodes","count":1,"catalog":")") + spoil + "\"}");
    EXPECT_EQ(failureOf(nodes("en").error()).Code, "invalid_response") << spoil;
  }
  EXPECT_EQ(requests("/v1/nodes").size(), 3u);
  // Members of other types than usual are the server's: rows with a valid id are kept as sent.
  fault(R"({"target":"control","path":"/v1/nodes","count":1,"catalog":"wrongTypes"})");
  auto odd = nodes("en");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ((*odd)[0]["enabled"], "true");
  EXPECT_EQ(requests("/v1/nodes").size(), 4u);
}

TEST_F(NodeCatalogLoopback, AFetchItsLastCallerGaveUpOnIsStoppedAndCachesNothing) {
  fault(R"({"target":"control","path":"/v1/nodes","action":"hang","count":1})");
  WithCancel caller = withCancel(Context());
  auto gaveUp = start("en", caller.ctx);
  // Given up only once the service holds the fetch: a request logged is not yet one it holds.
  for (int i = 0; i < 10'000 && !tb().faults().list().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(tb().faults().list().empty()) << "the fetch never reached the hanging answer";
  caller.cancel();
  auto r = *gaveUp.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled));
  // The next caller finds no answer kept and fetches anew.
  ASSERT_TRUE(nodes("en"));
  EXPECT_EQ(requests("/v1/nodes").size(), 2u);
}

}  // namespace
}  // namespace kv::desktop
