#pragma once
// Errors as values: a message, an optional identity, an optional typed detail and a cause chain.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kv {

// The identity of an error that callers recognise through any number of wrappings.
// Define one static instance per identity; compare by address.
struct ErrTag {
  const char* text;
};

// Typed data that rides on an error (a Failure, a DNS answer code, ...). Found with as<T>().
class ErrDetail {
 public:
  virtual ~ErrDetail() = default;
};

class Err {
 public:
  Err() = default;  // no error

  // A plain error with its own text.
  static Err make(std::string message);
  // An error with an identity; the message is the tag's text unless one is given.
  static Err make(const ErrTag& tag);
  static Err make(const ErrTag& tag, std::string message);
  // An error with an identity and its own text that keeps `cause` in its chain: both are found
  // through wrapping.
  static Err make(const ErrTag& tag, std::string message, Err cause);
  // An error with its own text that keeps `cause` in its chain.
  static Err make(std::string message, Err cause);
  // An operating-system or library error: "<op>: <reason>", or just the reason without op.
  static Err fromCode(std::error_code ec, std::string_view op = {});
  // An error carrying typed detail.
  static Err withDetail(std::shared_ptr<const ErrDetail> detail, std::string message, Err cause = {});

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& message() const noexcept;
  // "<prefix>: <message>", keeping this error as the cause. No error stays no error.
  Err wrap(std::string_view prefix) const;

  // The next error in the chain, or no error.
  Err cause() const;
  const ErrTag* tag() const noexcept;
  std::error_code code() const noexcept;
  const ErrDetail* detail() const noexcept;

  friend bool operator==(const Err& a, const Err& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Err(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when `tag` identifies this error or any error in its chain.
bool is(const Err& err, const ErrTag& tag) noexcept;
// True when any error in the chain carries this system/library error code.
bool hasCode(const Err& err, std::error_code ec) noexcept;

// The first detail of type T in the chain, or nullptr.
template <class T>
const T* as(const Err& err) noexcept {
  for (Err e = err; e; e = e.cause()) {
    if (const auto* d = dynamic_cast<const T*>(e.detail())) return d;
  }
  return nullptr;
}

// Texts that callers compare against, as the system writes them.
extern const ErrTag errCanceled;          // "context canceled"
extern const ErrTag errDeadlineExceeded;  // "context deadline exceeded"
extern const ErrTag errEOF;               // "EOF"
extern const ErrTag errUnexpectedEOF;     // "unexpected EOF"
extern const ErrTag errClosedPipe;        // "io: read/write on closed pipe"
extern const ErrTag errShortWrite;        // "short write"
extern const ErrTag errChannelClosed;     // "channel closed"

}  // namespace kv
