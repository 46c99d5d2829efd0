#include "base/error.h"

#include <fmt/format.h>

#include <system_error>

namespace movra {

// A node has a cause or members, not both: wrapping sets the first, joinErrors() the second.
struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  std::vector<std::shared_ptr<const Node>> members;
  // Copied from the cause when a layer sets none, so that kind() needs no walk.
  ErrorKind kind = ErrorKind::kUnspecified;
  int code = 0;
};

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::New(std::string text, ErrorKind kind, int code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->kind = kind;
  // A code given with another kind is dropped, so a non-zero statusCode() implies kPeerStatus.
  node->code = kind == ErrorKind::kPeerStatus ? code : 0;
  return Error(std::move(node));
}

Error Error::withKind(ErrorKind kind, int code) const {
  if (!node_) return Error();
  // A layer of its own, so that isError() still finds this error itself.
  auto node = std::make_shared<Node>();
  node->text = node_->text;
  node->cause = node_;
  node->kind = kind;
  node->code = kind == ErrorKind::kPeerStatus ? code : 0;
  return Error(std::move(node));
}

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kUnspecified; }

int Error::statusCode() const { return node_ ? node_->code : 0; }

Error Error::wrap(std::string_view prefix, const Error& cause) {
  if (cause.ok()) return Error();
  return withCause(fmt::format("{}: {}", prefix, cause.text()), cause);
}

// Unlike wrap(), this gives a failure even when cause is success; the kind then stays
// kUnspecified.
Error Error::withCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = cause.node_;
  if (cause.node_) {
    node->kind = cause.node_->kind;
    node->code = cause.node_->code;
  }
  return Error(std::move(node));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

std::vector<Error> Error::members() const {
  std::vector<Error> out;
  if (node_) {
    for (const auto& m : node_->members) out.push_back(Error(m));
  }
  return out;
}

bool isError(const Error& err, const Error& target) {
  if (target.ok()) return err.ok();
  // The walk ends after the first layer without a cause, as cause() then returns success. Members
  // are searched at each layer, so a sentinel in a joined error is found under further wraps.
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.sameAs(target)) return true;
    for (const Error& m : e.members()) {
      if (isError(m, target)) return true;
    }
  }
  return false;
}

Error joinErrors(const std::vector<Error>& errors) {
  std::vector<std::shared_ptr<const Error::Node>> members;
  std::string text;
  for (const Error& e : errors) {
    if (e.ok()) continue;
    if (!members.empty()) text += '\n';
    text += e.text();
    members.push_back(e.node_);
  }
  if (members.empty()) return Error();
  // Keeps the sole error's identity and kind; a join of two or more has kind kUnspecified.
  if (members.size() == 1) return Error(members.front());
  auto node = std::make_shared<Error::Node>();
  node->text = std::move(text);
  node->members = std::move(members);
  return Error(std::move(node));
}

Error osError(std::string_view what, int err) {
  return Error::New(fmt::format("{}: {}", what, std::generic_category().message(err)));
}

const Error& Canceled() {
  // Created once, on first use. Another error with the same text would not match, because identity
  // is what counts.
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

bool isContextError(const Error& err) {
  return isError(err, Canceled()) || isError(err, DeadlineExceeded());
}

}  // namespace movra
