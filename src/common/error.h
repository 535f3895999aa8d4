// Error values.
//
// An operation that can fail returns `Result<T>` (std::expected<T, Error>) or, when it has no
// value, a bare `Error` that is "nil" (false) on success. Errors are immutable, shared, and
// compared by identity: a predefined error made once at start-up stays the same object for the
// life of the process, so `Is(err, ErrSomething)` finds it through any number of wrappers.
//
// Wrapping keeps the cause retrievable: `Errorf("failed read: {}", err)` makes an error whose text
// embeds err's text and whose causes include err (every `Error` argument of Errorf is a cause).
// `Join` holds several causes; `Is` and `As` search the causes depth first, in order.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zc {

class Error;

// The polymorphic body of an error. Subclasses add fields (AppError, HTTPError, ...).
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // Direct causes, in order. Empty for a leaf error.
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;  // nil: no error
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // true when this is an error (not nil), as in `if (err) return err;`.
  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // The error's text; "<nil>" for nil.
  std::string Message() const;
  std::vector<Error> Causes() const;

  const ErrorImpl* Get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& Shared() const { return impl_; }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A leaf error with a fixed text (Go's errors.New).
Error NewError(std::string text);

// An error with the given text whose causes are `causes` (nil entries dropped).
Error WrapWithText(std::string text, std::vector<Error> causes);

// Joins errors: nil when every one is nil; otherwise an error whose text is the texts of the
// non-nil errors separated by line feeds and whose causes are those errors.
Error Join(std::vector<Error> errs);

// True when err or any of its causes (depth first) is target, by identity.
bool Is(const Error& err, const Error& target);

// Calls visit on err and then on its causes, depth first, until visit returns true.
// Returns whether visit returned true.
template <class F>
bool Walk(const Error& err, F&& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const auto& cause : err.Causes()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}

// The first error in the chain (depth first) whose body is a T; null when none.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  std::shared_ptr<const T> found;
  Walk(err, [&](const Error& e) {
    if (auto p = std::dynamic_pointer_cast<const T>(e.Shared())) {
      found = std::move(p);
      return true;
    }
    return false;
  });
  return found;
}

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  // Error itself and typed error references that convert to it (such as apperror::Ref).
  if constexpr (std::is_convertible_v<const A&, Error>) {
    if (Error e = a; e) out.push_back(std::move(e));
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

}  // namespace zc

// An Error formats as its text, so Errorf("...: {}", err) reads like Go's "%w".
template <>
struct fmt::formatter<zc::Error> : fmt::formatter<std::string_view> {
  auto format(const zc::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

namespace zc {

// Formats a text with fmt and keeps every Error argument as a retrievable cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  return WrapWithText(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace zc
