#pragma once
// Error values: every fallible operation hands back its result together with an
// error, and the first failure is passed up unchanged (no wrapping).
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace g16 {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// A value or an error, never both. Small on purpose: std::expected is C++23.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}      // NOLINT(google-explicit-constructor)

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

// For operations that only succeed or fail: an empty optional is success.
using Status = std::optional<Error>;

}  // namespace g16
