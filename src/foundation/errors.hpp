#pragma once
// Failures that end the process on purpose (the job loop lets them through), and the small
// result type that carries a value or the reason there is none.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace agent::foundation {

// The configuration file is missing: nothing catches this; it ends the process with a
// failure status.
class ServiceWontStart : public std::runtime_error {
 public:
  ServiceWontStart() : std::runtime_error("Service won't start") {}
};

// A value, or the reason there is none. The reason travels with the answer, so no caller has
// to read it back from a side channel that the next call may already have overwritten.
template <typename T, typename Reason = std::string>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  static Result failure(Reason reason) { return Result(std::nullopt, std::move(reason)); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  // Empty while there is a value.
  const Reason& reason() const { return reason_; }
  // The value as an optional, for the operations whose answer keeps that shape.
  std::optional<T> value() && { return std::move(value_); }

 private:
  Result(std::nullopt_t, Reason reason) : reason_(std::move(reason)) {}
  std::optional<T> value_;
  Reason reason_{};
};

}  // namespace agent::foundation
