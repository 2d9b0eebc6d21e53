#ifndef SERVERLIST_COMMON_RESULT_H_
#define SERVERLIST_COMMON_RESULT_H_

#include <string>
#include <utility>

// What a fallible operation made, or why it could not: the error names the cause and is empty on
// success. Callers add the operation's context when they pass the error on. Both are
// [[nodiscard]]: a failure dropped unseen is a fault, and a caller that means to ignore one says
// why where it does.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  std::string error;

  static Result success(T value) { return Result{std::move(value), {}}; }
  static Result failure(std::string error) { return Result{T{}, std::move(error)}; }
  bool ok() const { return error.empty(); }
};

// The outcome of an operation that makes nothing: an empty error means success.
struct [[nodiscard]] Status {
  std::string error;

  static Status success() { return {}; }
  static Status failure(std::string error) { return Status{std::move(error)}; }
  bool ok() const { return error.empty(); }
};

#endif  // SERVERLIST_COMMON_RESULT_H_
