#ifndef SERVERLIST_COMMON_RESULT_H_
#define SERVERLIST_COMMON_RESULT_H_

#include <string>
#include <utility>

// What a fallible operation made, or why it could not: the error names the cause and is empty on
// success. Callers add the operation's context when they pass the error on.
template <typename T>
struct Result {
  T value{};
  std::string error;

  static Result success(T value) { return Result{std::move(value), {}}; }
  static Result failure(std::string error) { return Result{T{}, std::move(error)}; }
  bool ok() const { return error.empty(); }
};

// The outcome of an operation that makes nothing: an empty error means success.
struct Status {
  std::string error;

  static Status success() { return {}; }
  static Status failure(std::string error) { return Status{std::move(error)}; }
  bool ok() const { return error.empty(); }
};

#endif  // SERVERLIST_COMMON_RESULT_H_
