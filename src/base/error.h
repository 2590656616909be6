// Errors as values: a message, an optional wrapped cause and an optional identity, tested by
// identity through the whole chain (never by text).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace pellomira {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A plain error without identity of its own (every call yields a distinct value).
  static Error New(std::string message);
  // An error meant to be compared with Is(); copies share one identity.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // An error whose text is `message` and whose chain continues with `cause`.
  static Error Wrap(Error cause, std::string message);
  // An error carrying the platform error number `code` (see Errno()).
  static Error WithErrno(int code, std::string message);
  // A typed error: carries `value`, found again with As<T>(); unwraps to `cause`.
  template <typename T>
  static Error Typed(T value, std::string message, Error cause = {}) {
    Error e = Wrap(std::move(cause), std::move(message));
    e.impl_->payload_type = std::type_index(typeid(T));
    e.impl_->payload = std::make_shared<const T>(std::move(value));
    return e;
  }

  // True when this is an error (not success), as `err != nil`.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The full message; empty for success.
  const std::string& message() const;
  // The wrapped cause; empty when there is none.
  Error cause() const;
  // The platform error number of the nearest errno node in the chain, or 0.
  int errno_code() const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    int errno_code = 0;
    std::optional<std::type_index> payload_type;
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;

  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);
};

// Reports whether `target` is `err` or any error in its chain (identity, not text).
bool Is(const Error& err, const Error& target);

// Returns the first typed error of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (auto node = std::const_pointer_cast<const Error::Impl>(err.impl_); node;
       node = node->cause) {
    if (node->payload_type && *node->payload_type == std::type_index(typeid(T))) {
      return static_cast<const T*>(node->payload.get());
    }
  }
  return nullptr;
}

// Wrapf(cause, "context: {}", args...) formats with the cause's message as the first argument.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<const std::string&, Args...> format, Args&&... args) {
  std::string text = fmt::format(format, cause.message(), std::forward<Args>(args)...);
  return Error::Wrap(std::move(cause), std::move(text));
}

// Errorf("text {}", args...) builds a new error without a cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Platform errors keep Go's wording: Errno("open", "/x") -> "open /x: no such file or directory".
Error Errno(std::string_view op, std::string_view path, int code);
Error Errno(std::string_view op, std::string_view path);  // uses the current errno
// Go-style text of an errno value ("no such file or directory", "permission denied").
std::string ErrnoText(int code);
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

// Holds a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace pellomira

template <>
struct fmt::formatter<pellomira::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const pellomira::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
