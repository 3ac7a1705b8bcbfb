#pragma once
// The real host and the reference service's admin socket, as the tests that run in the client
// namespace of scripts/testbed-netns use them.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/base/json.h"
#include "support/host_process.h"

namespace kv {

// One admin request over the testbed's unix socket; the answer's JSON body.
inline Json admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
  const char* where = std::getenv("KV_TESTBED_ADMIN");
  if (!where || std::string_view(where).substr(0, 5) != "unix:") return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", where + 5);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  const std::string payload = body.is_null() ? "" : body.dump();
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: admin\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return nullptr;
  auto parsed = parseJson(answer.substr(split + 4), 1 << 24);
  return parsed ? *parsed : Json();
}

struct Exchange {
  Json reply;
  std::vector<Json> events;  // the events that came before the reply
};

// Sends one request and reads lines until its reply; the events on the way are kept.
inline Exchange callHost(test::HostProcess& host, std::int64_t id, const std::string& method, const Json& arguments,
                         std::chrono::seconds limit) {
  Json line = {{"id", id}, {"method", method}};
  if (!arguments.is_null()) line["arguments"] = arguments;
  EXPECT_TRUE(host.writeInput(line.dump() + "\n"));
  Exchange out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto text = host.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!text) break;
    auto v = parseJson(*text, 1 << 20);
    if (!v) {
      ADD_FAILURE() << "not JSON: " << text->substr(0, 200);
      break;
    }
    if ((*v)["id"] == 0) {
      out.events.push_back((*v)["result"]);
      continue;
    }
    if ((*v)["id"] == id) {
      out.reply = std::move(*v);
      return out;
    }
  }
  ADD_FAILURE() << method << ": no reply";
  return out;
}

}  // namespace kv
