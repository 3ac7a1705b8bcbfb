#include "host/base/error.h"

namespace kv {

struct Err::Node {
  std::string message;
  const ErrTag* tag = nullptr;
  std::error_code code;
  std::shared_ptr<const ErrDetail> detail;
  Err cause;
};

const ErrTag errCanceled{"context canceled"};
const ErrTag errDeadlineExceeded{"context deadline exceeded"};
const ErrTag errEOF{"EOF"};
const ErrTag errUnexpectedEOF{"unexpected EOF"};
const ErrTag errClosedPipe{"io: read/write on closed pipe"};
const ErrTag errShortWrite{"short write"};
const ErrTag errChannelClosed{"channel closed"};

Err Err::make(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Err(std::move(n));
}

Err Err::make(const ErrTag& tag) { return make(tag, tag.text); }

Err Err::make(const ErrTag& tag, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->tag = &tag;
  return Err(std::move(n));
}

Err Err::make(const ErrTag& tag, std::string message, Err cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->tag = &tag;
  n->cause = std::move(cause);
  return Err(std::move(n));
}

Err Err::make(std::string message, Err cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  return Err(std::move(n));
}

Err Err::fromCode(std::error_code ec, std::string_view op) {
  auto n = std::make_shared<Node>();
  n->code = ec;
  n->message = op.empty() ? ec.message() : std::string(op) + ": " + ec.message();
  return Err(std::move(n));
}

Err Err::withDetail(std::shared_ptr<const ErrDetail> detail, std::string message, Err cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->detail = std::move(detail);
  n->cause = std::move(cause);
  return Err(std::move(n));
}

const std::string& Err::message() const noexcept {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Err Err::wrap(std::string_view prefix) const {
  if (!node_) return {};
  auto n = std::make_shared<Node>();
  n->message.reserve(prefix.size() + 2 + node_->message.size());
  n->message.append(prefix).append(": ").append(node_->message);
  n->cause = *this;
  return Err(std::move(n));
}

Err Err::cause() const { return node_ ? node_->cause : Err(); }
const ErrTag* Err::tag() const noexcept { return node_ ? node_->tag : nullptr; }
std::error_code Err::code() const noexcept { return node_ ? node_->code : std::error_code(); }
const ErrDetail* Err::detail() const noexcept { return node_ ? node_->detail.get() : nullptr; }

bool is(const Err& err, const ErrTag& tag) noexcept {
  for (Err e = err; e; e = e.cause()) {
    if (e.tag() == &tag) return true;
  }
  return false;
}

bool hasCode(const Err& err, std::error_code ec) noexcept {
  for (Err e = err; e; e = e.cause()) {
    if (e.code() && e.code() == ec) return true;
  }
  return false;
}

}  // namespace kv
