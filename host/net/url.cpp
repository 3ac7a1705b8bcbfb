/*
 * Turns URL text into a checked Url value and back into text. Both parsing an absolute URL and
 * resolving a reference against a base end in fromView, so a resolved reference meets the same
 * scheme, host and port checks as a typed one. The results own their strings, so they outlive the
 * parsed views.
 */
#include "host/net/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

namespace kv::net {
namespace {

std::uint16_t defaultPort(const std::string& scheme) { return (scheme == "https" || scheme == "wss") ? 443 : 80; }

// Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Result<Url> fromView(boost::urls::url_view u) {
  Url out;
  out.scheme = lower(std::string(u.scheme()));
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss") {
    return Err::make("unsupported protocol scheme \"" + out.scheme + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Err::make("url: missing host");
  if (u.has_userinfo()) return Err::make("url: user information is not allowed");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      // host_address() gives an IPv6 literal without brackets, so hostPort() and authority() add
      // them back when they see a colon.
      out.host = std::string(u.host_address());
      break;
    case boost::urls::host_type::name:
      out.host = lower(std::string(u.host()));
      break;
    default:
      return Err::make("url: unsupported host");
  }
  if (u.has_port()) {
    // port_number() is also 0 when the digits don't fit 16 bits, so ":70000" is refused along with
    // ":" and ":0".
    if (u.port().empty() || u.port_number() == 0) return Err::make("url: invalid port");
    out.port = u.port_number();
    out.explicitPort = true;
  } else {
    out.port = defaultPort(out.scheme);
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace

std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Url::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Omits the default port even if it was written out: https with 443 gives "h", with 8443
  // "h:8443".
  if (port == defaultPort(scheme)) return h;
  return h + ":" + std::to_string(port);
}

std::string Url::text() const { return scheme + "://" + authority() + target; }

Result<Url> parseUrl(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) {
    auto any = boost::urls::parse_uri(text);  // accepts a fragment, which is dropped
    if (!any) return Err::make("url: invalid URL \"" + std::string(text) + "\"");
    return fromView(*any);
  }
  return fromView(*r);
}

Result<Url> resolveUrl(const Url& base, std::string_view reference) {
  const std::string baseText = base.text();  // the view below points into it
  auto b = boost::urls::parse_uri(baseText);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!b || !ref) return Err::make("url: invalid reference \"" + std::string(reference) + "\"");
  boost::urls::url out;
  auto rr = boost::urls::resolve(*b, *ref, out);
  if (!rr) return Err::make("url: cannot resolve \"" + std::string(reference) + "\"");
  return fromView(out);
}

}  // namespace kv::net
