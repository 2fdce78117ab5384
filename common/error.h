#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

// An error as a value: the full message text, an optional identity that callers match on, and the
// error it wraps. Identity is recognised through any depth of wrapping (see Is()).
class Error final {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with an identity, e.g. a result code that callers test for with Is().
  static Error WithId(std::string id, std::string message);
  // `message` is the whole text (it usually quotes cause.message()); `cause` stays attached.
  static Error Wrap(std::string message, Error cause);
  // Both at once: an error with its own identity that keeps `cause` attached, so that Is()
  // recognises either.
  static Error WrapWithId(std::string id, std::string message, Error cause);

  const std::string& message() const { return message_; }
  const std::string& id() const { return id_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries `id`.
  bool Is(std::string_view id) const;

 private:
  std::string message_;
  std::string id_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result final {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
class [[nodiscard]] Status final {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace common
