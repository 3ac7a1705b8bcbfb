#include "host/startup/startup_trace.h"

#include "host/net/errors.h"

#include <array>
#include <cerrno>
#include <memory>

#include "host/base/exit_status.h"
#include "host/transport/stream.h"
#include "host/wire/record.h"

namespace kv::startup {

namespace {

constexpr std::uint32_t kMaxNativeCode = 65'535;
constexpr std::int64_t kMaxExitCode = 65'535;

constexpr std::string_view kCategories[] = {
    "ok", "cancelled", "deadline", "network_unreachable", "connection_aborted", "connection_reset",
    "connection_refused", "command_failed", "certificate_rejected", "tls_record", "unexpected_eof", "eof",
    "closed_pipe", "record_replay", "record_invalid", "record_key_exhausted", "other", "route_conflict",
    "bypass_route_conflict", "physical_route_conflict", "bypass_route_unavailable", "network_configuration_failed",
};

bool knownCategory(std::string_view c) {
  if (c.empty()) return true;
  for (auto k : kCategories) {
    if (k == c) return true;
  }
  return false;
}

class diagnosticDetail final : public startupDiagnosticError {
 public:
  explicit diagnosticDetail(StartupDiagnostic d) : d_(std::move(d)) {}
  StartupDiagnostic startupDiagnostic() const override { return d_; }

 private:
  StartupDiagnostic d_;
};

// Windows socket errors (WSAENETDOWN ...) and the portable conditions that mean the same.
struct SocketCase {
  int windowsCode;
  std::errc condition;
  const char* category;
};
constexpr SocketCase kSocketCases[] = {
    {10050, std::errc::network_down, "network_unreachable"},
    {10051, std::errc::network_unreachable, "network_unreachable"},
    {10065, std::errc::host_unreachable, "network_unreachable"},
    {10053, std::errc::connection_aborted, "connection_aborted"},
    {10054, std::errc::connection_reset, "connection_reset"},
    {10060, std::errc::timed_out, "deadline"},
    {10061, std::errc::connection_refused, "connection_refused"},
};

const char* socketCategory(std::error_code ec) {
  if (ec.category() == std::system_category()) {
    for (const auto& c : kSocketCases) {
      if (ec.value() == c.windowsCode) return c.category;
    }
  }
  const std::error_condition cond = ec.default_error_condition();
  for (const auto& c : kSocketCases) {
    if (cond == std::make_error_condition(c.condition)) return c.category;
  }
  return nullptr;
}

// OpenSSL reasons as Asio's TLS stream reports them (the reason is the code's low 23 bits).
constexpr int kSslCertificateVerifyFailed = 134;
constexpr int kSslWrongVersionNumber = 267;

bool sslReason(const Err& err, int reason) {
  for (Err e = err; e; e = e.cause()) {
    const std::error_code ec = e.code();
    if (ec && std::string_view(ec.category().name()) == "asio.ssl" && (ec.value() & 0x7FFFFF) == reason) return true;
  }
  return false;
}

bool codeIn(const Err& err, std::string_view category, int value) {
  for (Err e = err; e; e = e.cause()) {
    const std::error_code ec = e.code();
    if (ec && ec.value() == value && std::string_view(ec.category().name()) == category) return true;
  }
  return false;
}

std::int64_t micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

Err withStartupDiagnostic(StartupDiagnostic d, std::string message, Err cause) {
  return Err::withDetail(std::make_shared<diagnosticDetail>(std::move(d)), std::move(message), std::move(cause));
}

std::pair<std::string, std::uint32_t> ClassifyStartupError(const Err& err) {
  if (!err) return {"ok", 0};
  if (const auto* d = as<startupDiagnosticError>(err)) {
    StartupDiagnostic diag = d->startupDiagnostic();
    if (knownCategory(diag.Category) && diag.NativeCode <= kMaxNativeCode) return {diag.Category, diag.NativeCode};
  }
  if (is(err, errDeadlineExceeded)) return {"deadline", 0};
  if (is(err, errCanceled)) return {"cancelled", 0};
  for (Err e = err; e; e = e.cause()) {
    if (!e.code()) continue;
    if (const char* c = socketCategory(e.code())) return {c, static_cast<std::uint32_t>(e.code().value())};
  }
  if (as<ExitStatus>(err)) return {"command_failed", 0};
  if (is(err, transport::errTimeout) || net::isTimeout(err)) return {"deadline", 0};
  if (net::findCertificateError(err) || sslReason(err, kSslCertificateVerifyFailed)) {
    return {"certificate_rejected", 0};
  }
  if (is(err, net::errTlsRecordHeader) || sslReason(err, kSslWrongVersionNumber)) return {"tls_record", 0};
  // Asio's TLS stream reports a peer that vanished mid-record as "stream truncated".
  if (is(err, errUnexpectedEOF) || codeIn(err, "asio.ssl.stream", 1)) return {"unexpected_eof", 0};
  if (is(err, errEOF) || codeIn(err, "asio.misc", 2)) return {"eof", 0};
  if (is(err, errClosedPipe) || is(err, net::errClosed)) return {"closed_pipe", 0};
  if (is(err, wire::errDuplicateRecord)) return {"record_replay", 0};
  if (is(err, wire::errInvalidRecord)) return {"record_invalid", 0};
  if (is(err, wire::errKeyBudgetExhausted)) return {"record_key_exhausted", 0};
  return {"other", 0};
}

ClientStartupEvent StartupEvent(const Context& ctx, std::string_view phase, std::string_view state,
                                MonoTime attemptStart, MonoTime phaseStart, const Err& err, Clock& clock) {
  ClientStartupEvent e;
  auto [category, native] = ClassifyStartupError(err);
  e.Phase = std::string(phase);
  e.State = std::string(state);
  if (state != "begin") e.Category = std::move(category);
  e.NativeCode = native;
  if (ctx.done()) {
    e.ContextState = is(ctx.err(), errDeadlineExceeded) ? "deadline" : "cancelled";
  } else {
    e.ContextState = "active";
  }
  const MonoTime now = clock.now();
  e.AtUS = micros(now - attemptStart);
  e.DurationUS = micros(now - phaseStart);
  if (const auto* d = as<startupDiagnosticError>(err)) {
    const std::int64_t code = d->startupDiagnostic().CommandExitCode;
    if (code >= -1 && code <= kMaxExitCode) e.CommandExitCode = code;
  }
  if (const auto* x = as<ExitStatus>(err)) {
    const std::int64_t code = x->code.value_or(-1);
    if (code <= kMaxExitCode) e.CommandExitCode = code;
  }
  return e;
}

OrderedJson toJson(const ClientStartupEvent& e) {
  OrderedJson j = OrderedJson::object();
  if (!e.Operation.empty()) j["operation"] = e.Operation;
  if (e.CommandExitCode != 0) j["commandExitCode"] = e.CommandExitCode;
  j["phase"] = e.Phase;
  j["state"] = e.State;
  j["atUs"] = e.AtUS;
  j["durationUs"] = e.DurationUS;
  if (!e.Category.empty()) j["category"] = e.Category;
  if (e.NativeCode != 0) j["nativeCode"] = e.NativeCode;
  j["contextState"] = e.ContextState;
  return j;
}

Result<ClientStartupEvent> decodeStartupEvent(const Json& v) {
  if (!v.is_object()) return Err::make("startup event: not a JSON object");
  ClientStartupEvent e;
  struct Text {
    const char* key;
    std::string ClientStartupEvent::*field;
  };
  static constexpr Text kTexts[] = {{"operation", &ClientStartupEvent::Operation},
                                    {"phase", &ClientStartupEvent::Phase},
                                    {"state", &ClientStartupEvent::State},
                                    {"category", &ClientStartupEvent::Category},
                                    {"contextState", &ClientStartupEvent::ContextState}};
  for (const auto& t : kTexts) {
    auto s = getString(v, t.key);
    if (!s) return s.error();
    if (*s) e.*t.field = std::move(**s);
  }
  struct Number {
    const char* key;
    std::int64_t ClientStartupEvent::*field;
  };
  static constexpr Number kNumbers[] = {{"commandExitCode", &ClientStartupEvent::CommandExitCode},
                                        {"atUs", &ClientStartupEvent::AtUS},
                                        {"durationUs", &ClientStartupEvent::DurationUS}};
  for (const auto& n : kNumbers) {
    auto x = getInt64(v, n.key);
    if (!x) return x.error();
    if (*x) e.*n.field = **x;
  }
  auto native = getInt64(v, "nativeCode");
  if (!native) return native.error();
  if (*native) {
    if (**native < 0 || **native > 0xFFFFFFFFLL) return Err::make("startup event: \"nativeCode\" out of range");
    e.NativeCode = static_cast<std::uint32_t>(**native);
  }
  return e;
}

}  // namespace kv::startup
