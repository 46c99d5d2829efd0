// Errors as values with a cause chain.
//
// An empty Error means success; ask with ok(). Neither an Error nor a Result converts to bool,
// so that no check reads the opposite way of another, and both are [[nodiscard]]: a caller that
// means to drop one says so. A non-empty Error carries its full text and,
// optionally, the error it wraps, so that sentinel values are recognised through any number of
// layers with isError(). Errors are immutable and cheap to copy (one shared node); they are safe
// to pass between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace movra {

// What kind of failure an error is, for callers that act on it (retry, give up, report the
// peer's status) without reading its text. Set where the error is made; every wrap keeps it.
enum class ErrorKind : uint8_t {
  kUnspecified,
  kTransport,   // the peer could not be reached or the exchange broke off
  kRefused,     // the connection was refused or reset by the peer: worth one more try
  kPeerStatus,  // the peer answered with an error status (statusCode() gives it)
  kDecode,      // the peer's answer was not the expected document
  kTooLarge,    // the peer's answer exceeded its cap
};

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with the given text and no cause. Each call makes a distinct identity, so a
  // value made once and kept (a sentinel) is recognised by isError().
  static Error New(std::string text);
  // A new error of a kind; code is the peer's status for ErrorKind::kPeerStatus.
  static Error New(std::string text, ErrorKind kind, int code = 0);

  // "<prefix>: <cause text>", keeping cause as the wrapped error. Wrapping success gives success.
  static Error wrap(std::string_view prefix, const Error& cause);

  // An error whose whole text the caller formatted (the cause's text embedded somewhere in it),
  // keeping cause as the wrapped error: for texts like "systemctl stop <unit>: <cause> (<output>)".
  static Error withCause(std::string text, const Error& cause);

  // The same text, as a layer wrapping this error, with kind and code set.
  Error withKind(ErrorKind kind, int code = 0) const;

  bool ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& text() const;

  // The kind of the outermost layer that set one (kUnspecified for success or none set).
  ErrorKind kind() const;
  // The peer's status of a kPeerStatus error, else 0.
  int statusCode() const;

  // The wrapped error; success when there is none.
  Error cause() const;

  // Members of a joined error (empty for any other error).
  std::vector<Error> members() const;

  // Identity comparison (same node), not text comparison.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error joinErrors(const std::vector<Error>& errors);
  std::shared_ptr<const Node> node_;
};

// True when err or any error it wraps (or, for a joined error, any member) is target itself.
bool isError(const Error& err, const Error& target);

// Keeps every non-empty member; the text is their texts joined with "\n". No members gives
// success; a single member is returned as it is.
Error joinErrors(const std::vector<Error>& errors);

// An operating-system call's failure: "<what>: <the system's text for err>", the text as
// strerror gives it ("open /x: No such file or directory"). The one way errno becomes text.
Error osError(std::string_view what, int err);

// Sentinels.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// True when err is or wraps Canceled() or DeadlineExceeded().
bool isContextError(const Error& err);

}  // namespace movra
