// Each node's gateway endpoint through real HTTPS: the readiness answer a node probe expects, the
// certificates chained to the roots the node's connection mode names, and the fault switches and
// request log in front of it.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "service_fixture.h"
#include "testbed/gateway/endpoint.h"
#include "testbed/gateway/ready.h"

namespace kv::testbed {
namespace {

// True when `pem`'s signature verifies with `issuerPem`'s key.
bool issuedBy(const std::string& pem, const std::string& issuerPem) {
  auto read = [](const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  X509* cert = read(pem);
  X509* issuer = read(issuerPem);
  bool ok = cert && issuer && X509_verify(cert, X509_get0_pubkey(issuer)) == 1;
  X509_free(cert);
  X509_free(issuer);
  return ok;
}

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

FetchRequest ready(std::string query) {
  FetchRequest r;
  r.target = "/ready" + query;
  r.headers = {{"cache-control", "no-cache, no-store"}};
  return r;
}

TEST_F(TestbedService, AGatewayAnswersTheProbeTokenUnderItsNodesRoot) {
  auto gw = tb->gateway("testbed-1");
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->url(), "wss://gw1.kestrova.example.net:" + std::to_string(gw->port()) + "/v1/tunnel");
  FetchResult r = test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken));
  ASSERT_EQ(r.error, "") << "the outer certificate names the gateway and chains to the service root";
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, std::string(R"({"ready":true,"probe":")") + kToken + "\"}");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_TRUE(issuedBy(gw->identity().inner.certPem, tb->pki().innerRoot().certPem)) << "the inner TLS's root";

  struct Bad {
    const char* method;
    std::string target;
    int status;
  };
  const Bad bad[] = {{"GET", "/ready", 400},
                     {"GET", "/ready?probe=0123456789ABCDEF0123456789ABCDEF", 400},
                     {"GET", "/ready?probe=0123", 400},
                     {"POST", std::string("/ready?probe=") + kToken, 405},
                     {"GET", "/elsewhere", 404}};
  for (const auto& b : bad) {
    FetchRequest q = ready("");
    q.method = b.method;
    q.target = b.target;
    EXPECT_EQ(test::fetch(at("gateway-testbed-1"), q).status, b.status) << b.method << " " << b.target;
  }
  auto entries = tb->log().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].target, "gateway-testbed-1");
  EXPECT_EQ(entries[0].query, std::string("probe=") + kToken);
}

// A client frame: FIN and `opcode` with the flags in `extra`, its payload masked unless `masked` is
// false.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool masked = true, std::uint8_t extra = 0) {
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f;
  f.push_back(static_cast<char>(0x80 | extra | opcode));
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0)));
  }
  return f;
}

// The gateway's own WebSocket server at the tunnel path, before any inner TLS: the upgrade's
// answer, a ping answered, a close answered and ended, and the frames a server must refuse ending
// the connection. Every case ends the connection itself, so none waits out a deadline.
TEST_F(TestbedService, TheGatewaysWebSocketAnswersPingsAndRefusesFramesOutsideTheProtocol) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455's example: its answer is known
  const std::string upgrade = "GET /v1/tunnel HTTP/1.1\r\nHost: gw1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n\r\n";
  // A refused frame is followed by a ping and a close: a pong would show it had been let through
  // (its few bytes too short for the inner TLS to fail on them).
  const std::string after = clientFrame(0x9, "hi") + clientFrame(0x8, std::string("\x03\xe8", 2));
  struct Case {
    const char* why;
    std::string frames;
    std::string answered;  // the frames after the 101 answer
  };
  const Case kCases[] = {
      {"a ping gets its pong, a close its close", after,
       std::string("\x8a\x02hi", 4) + std::string("\x88\x02\x03\xe8", 4)},
      {"an unmasked frame ends it", clientFrame(0x2, "dat", false) + after, ""},
      {"a text frame ends it", clientFrame(0x1, "txt") + after, ""},
      {"a reserved bit ends it", clientFrame(0x2, "dat", true, 0x40) + after, ""},
      {"a continuation without a message ends it", clientFrame(0x0, "dat") + after, ""},
      {"a ping longer than a control frame may be ends it",
       std::string("\x89\xfe\x00\x7e\x11\x22\x33\x44", 8) + std::string(126, 'p') + after, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    bool closed = false;
    const std::string got = test::exchangeRaw(at("gateway-testbed-1"), upgrade + c.frames, &closed);
    EXPECT_TRUE(closed);
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got;
    EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), c.answered);
  }
}

TEST_F(TestbedService, FaultSwitchesAndCertificateDatesReachTheGateway) {
  addFault(R"({"target":"gateway-*","path":"/ready","body":"{\"ready\":true,\"probe\":\"other\"}","count":1})");
  FetchResult wrong = test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken));
  EXPECT_EQ(wrong.body, R"({"ready":true,"probe":"other"})");
  EXPECT_EQ(test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken)).status, 200);

  const std::int64_t now = wallMs();
  ASSERT_FALSE(tb->reissue("gateway-testbed-1", WallTime(std::chrono::milliseconds(now + 3'600'000)),
                           WallTime(std::chrono::milliseconds(now + 7'200'000))));
  FetchResult early = test::fetch(at("gateway-testbed-1"), ready(std::string("?probe=") + kToken));
  EXPECT_NE(early.error.find("handshake"), std::string::npos) << "not yet valid: " << early.error;
}

TEST_F(TestbedService, TheAdminApiAddsChangesAndRemovesNodesWithTheirGateways) {
  const std::string token = std::string("?probe=") + kToken;
  FetchResult added = admin("POST", "/v1/admin/nodes",
                            R"({"id":"node-x","nameI18n":{"en":"Extra","fr":"Extra FR"},"connectionMode":"direct"})");
  ASSERT_EQ(added.status, 200) << added.body;
  Json node = Json::parse(added.body)["node"];
  auto gw = tb->gateway("node-x");
  ASSERT_TRUE(gw);
  EXPECT_EQ(node["url"], gw->url());
  EXPECT_EQ(node["regionI18n"], Json({{"en", "Testbed"}}));
  EXPECT_TRUE(issuedBy(gw->identity().outer.certPem, tb->pki().innerRoot().certPem)) << "direct: the inner root";
  EXPECT_EQ(test::fetch(at("gateway-node-x"), ready(token)).status, 200);
  EXPECT_EQ(tb->nodes().back().id, "node-x") << "added at the end of the catalog";

  // A change of mode gives the same listener new certificates.
  ASSERT_EQ(admin("PUT", "/v1/admin/nodes/node-x", R"({"connectionMode":"cdn"})").status, 200);
  EXPECT_TRUE(issuedBy(tb->gateway("node-x")->identity().outer.certPem, tb->pki().serviceRoot().certPem));
  EXPECT_EQ(test::fetch(at("gateway-node-x"), ready(token)).status, 200);

  // Switched off, the port refuses; switched on, it answers there again.
  HttpsTarget where = at("gateway-node-x");
  ASSERT_EQ(admin("PUT", "/v1/admin/nodes/node-x", R"({"online":false})").status, 200);
  EXPECT_FALSE(tb->gateway("node-x"));
  EXPECT_NE(test::fetch(where, ready(token)).error, "");
  EXPECT_EQ(Json::parse(admin("GET", "/v1/admin/nodes/node-x").body)["node"]["url"], node["url"]);
  ASSERT_EQ(admin("PUT", "/v1/admin/nodes/node-x", R"({"online":true})").status, 200);
  EXPECT_EQ(test::fetch(where, ready(token)).status, 200);

  // A gateway elsewhere: the catalog points at it and the DNS zone knows its name.
  ASSERT_EQ(admin("PUT", "/v1/admin/nodes/node-x",
                  R"({"gateway":{"name":"gw9.kestrova.example.net","address":"192.0.2.90","port":8443}})").status,
            200);
  EXPECT_FALSE(tb->gateway("node-x"));
  EXPECT_EQ(tb->nodes().back().url, "wss://gw9.kestrova.example.net:8443/v1/tunnel");
  ASSERT_TRUE(tb->zone().find("gw9.kestrova.example.net"));
  EXPECT_EQ(tb->zone().find("gw9.kestrova.example.net")->a.at(0).toString(), "192.0.2.90");
  Device d = newDevice();
  Json config = Json::parse(enroll(d, "node-x").body)["configuration"];
  EXPECT_EQ(config["url"], "wss://gw9.kestrova.example.net:8443/v1/tunnel");
  EXPECT_EQ(config["serverName"], "gw9.kestrova.example.net");

  EXPECT_EQ(admin("DELETE", "/v1/admin/nodes/node-x").status, 200);
  EXPECT_FALSE(tb->zone().find("gw9.kestrova.example.net")) << "the name went with its last node";
  EXPECT_EQ(tb->nodes().size(), 3u);
  EXPECT_EQ(enroll(d, "node-x").status, 404);
  EXPECT_EQ(admin("DELETE", "/v1/admin/nodes/node-x").status, 404);

  struct Bad {
    const char* method;
    const char* path;
    const char* body;
    int status;
  };
  const Bad bad[] = {
      {"POST", "/v1/admin/nodes", R"({"id":"testbed-1","nameI18n":{"en":"Twice"}})", 409},
      {"POST", "/v1/admin/nodes", R"({"id":"Bad_Id","nameI18n":{"en":"x"}})", 400},
      {"POST", "/v1/admin/nodes", R"({"id":"no-name"})", 400},
      {"POST", "/v1/admin/nodes", R"({"id":"no-en","nameI18n":{"fr":"x"}})", 400},
      {"POST", "/v1/admin/nodes", R"({"id":"mode","nameI18n":{"en":"x"},"connectionMode":"relay"})", 400},
      {"POST", "/v1/admin/nodes", R"({"id":"gw","nameI18n":{"en":"x"},"gateway":{"name":"GW","address":"192.0.2.1"}})",
       400},
      {"PUT", "/v1/admin/nodes/testbed-1", R"({"id":"testbed-9"})", 400},
      {"PUT", "/v1/admin/nodes/testbed-1", R"({"enabled":"yes"})", 400},
      {"PUT", "/v1/admin/nodes/nowhere", R"({"enabled":false})", 404},
  };
  for (const auto& b : bad) EXPECT_EQ(admin(b.method, b.path, b.body).status, b.status) << b.body;
  EXPECT_EQ(Json::parse(admin("GET", "/v1/admin/nodes").body)["nodes"].size(), 3u);
}

// Whether a server socket of another program may bind 127.0.0.1:port (SO_REUSEADDR, as servers
// set it: connections of earlier runs waiting out their close do not count).
bool portFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

// A node's port is its own for as long as its URL names it: added offline or switched off, the
// gateway holds it (connections are refused), so nothing else is given it meanwhile and the
// gateway switched on listens there again without depending on getting it back; the node's
// removal lets it go.
TEST_F(TestbedService, ANodesPortStaysHeldWhileItsGatewayIsOff) {
  const std::string token = std::string("?probe=") + kToken;
  FetchResult added = admin("POST", "/v1/admin/nodes", R"({"id":"node-off","nameI18n":{"en":"Off"},"connectionMode":"cdn","online":false})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string url = Json::parse(added.body)["node"]["url"];
  const auto colon = url.rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
  ASSERT_NE(port, 0);
  HttpsTarget where = at("gateway-testbed-1");
  where.port = port;
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(tb->gateway("node-off"));
    EXPECT_FALSE(portFree(port)) << "round " << round << ": the port is held while the gateway is off";
    EXPECT_NE(test::fetch(where, ready(token)).error, "") << "and refuses";
    ASSERT_EQ(admin("PUT", "/v1/admin/nodes/node-off", R"({"online":true})").status, 200);
    ASSERT_TRUE(tb->gateway("node-off"));
    EXPECT_EQ(tb->gateway("node-off")->port(), port);
    EXPECT_EQ(test::fetch(where, ready(token)).status, 200) << "round " << round;
    ASSERT_EQ(admin("PUT", "/v1/admin/nodes/node-off", R"({"online":false})").status, 200);
  }
  EXPECT_EQ(admin("DELETE", "/v1/admin/nodes/node-off").status, 200);
  EXPECT_TRUE(portFree(port)) << "let go with the node";
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(TestbedService, ExportedRootsAndGatewayCertificatesServeAGatewayElsewhere) {
  const std::filesystem::path dir = tb->pkiDir() / "export";
  ASSERT_FALSE(tb->exportPki(dir, {"gw9.kestrova.example.net", "192.0.2.90"}));
  EXPECT_EQ(fileText(dir / "service-root.pem"), tb->pki().serviceRoot().certPem);
  EXPECT_EQ(fileText(dir / "inner-root-key.pem"), tb->pki().innerRoot().keyPem);
  for (const char* name : {"gw9.kestrova.example.net", "192.0.2.90"}) {
    const std::string base = std::string("gateway-") + name;
    EXPECT_TRUE(issuedBy(fileText(dir / (base + ".pem")), tb->pki().serviceRoot().certPem)) << name;
    EXPECT_TRUE(issuedBy(fileText(dir / (base + "-inner.pem")), tb->pki().innerRoot().certPem)) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / (base + "-key.pem")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private key is the owner's alone";
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The exported pair is a working TLS identity for that name.
  ListenSpec params;
  params.target = "elsewhere";
  params.address = "127.0.0.1";
  params.tls = std::make_shared<TlsIdentity>(
      TlsIdentity{fileText(dir / "gateway-gw9.kestrova.example.net.pem"),
                  fileText(dir / "gateway-gw9.kestrova.example.net-key.pem")});
  auto server = HttpServer::listen(runtime.executor(), clock, std::move(params),
                                   [](const HttpRequest& req, const Context&) -> boost::asio::awaitable<Reply> {
                                     Reply r;
                                     r.response = readyReply(req);
                                     co_return r;
                                   },
                                   [](auto, auto, auto, auto) {});
  ASSERT_TRUE(server) << server.error().message();
  HttpsTarget t;
  t.port = (*server)->port();
  t.caPem = tb->pki().serviceRoot().certPem;
  t.serverName = "gw9.kestrova.example.net";
  t.verifyAt = clock.wallNow();
  EXPECT_EQ(test::fetch(t, ready(std::string("?probe=") + kToken)).status, 200);
  (*server)->stop(std::chrono::seconds(5));

  for (const char* bad : {"../escape", "a/b", "", "UPPER.example.net"}) {
    EXPECT_TRUE(tb->exportPki(dir, {bad})) << bad;
  }
}

// One plain HTTP/1.1 exchange on a connection the caller keeps: the answer's body, "" when none
// came within 10 s.
std::string exchangeOn(int fd, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  char buf[4096];
  for (;;) {
    const auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      const auto at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head) {
        const std::size_t length = std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + length) return got.substr(head + 4, length);
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener given executors of a thread each (a gateway's connection threads) serves each new
// connection on the one with the fewest connections at that moment, and a connection that ends
// gives its place back: the lanes of a tunnel, one connection each, get a thread each.
TEST(ConnectionPlacement, EachConnectionRunsOnTheThreadServingFewest) {
  ManualClock clock;
  Runtime server(1);
  std::vector<std::unique_ptr<Runtime>> threads;
  std::vector<std::thread::id> ids;
  ListenSpec params;
  params.target = "placed";
  params.address = "127.0.0.1";
  for (int i = 0; i < 3; ++i) {
    threads.push_back(std::make_unique<Runtime>(1));
    std::promise<std::thread::id> id;
    boost::asio::post(threads.back()->executor(), [&id] { id.set_value(std::this_thread::get_id()); });
    ids.push_back(id.get_future().get());
    params.connectionExecutors.push_back(threads.back()->executor());
  }
  // Each answer names the thread it was made on.
  auto placed = HttpServer::listen(
      server.executor(), clock, std::move(params),
      [&ids](const HttpRequest& req, const Context&) -> boost::asio::awaitable<Reply> {
        Reply r;
        const auto at = std::find(ids.begin(), ids.end(), std::this_thread::get_id());
        r.response.body = at == ids.end() ? "elsewhere" : std::to_string(at - ids.begin());
        r.closeAfter = req.path == "/bye";
        co_return r;
      },
      [](auto, auto, auto, auto) {});
  ASSERT_TRUE(placed) << placed.error().message();
  const std::uint16_t port = (*placed)->port();

  std::vector<int> open;
  std::set<std::string> used;
  for (int i = 0; i < 3; ++i) {
    open.push_back(connectTo(port));
    ASSERT_GE(open.back(), 0);
    const std::string thread = exchangeOn(open.back(), "/");
    used.insert(thread);
    EXPECT_EQ(exchangeOn(open.back(), "/again"), thread) << "a connection stays on its thread";
  }
  EXPECT_EQ(used, (std::set<std::string>{"0", "1", "2"})) << "three connections, three threads";

  // The second connection ends (the server closes it): the next one takes its thread, the only
  // one serving fewer than the others.
  const std::string freed = exchangeOn(open[1], "/bye");
  char byte;
  EXPECT_EQ(::recv(open[1], &byte, 1, 0), 0) << "closed by the server";
  ::close(open[1]);
  const int next = connectTo(port);
  ASSERT_GE(next, 0);
  EXPECT_EQ(exchangeOn(next, "/"), freed);
  for (int fd : {open[0], open[2], next}) ::close(fd);
  (*placed)->stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace kv::testbed
