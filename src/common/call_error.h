#ifndef SERVERLIST_COMMON_CALL_ERROR_H_
#define SERVERLIST_COMMON_CALL_ERROR_H_

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

// errno's text for `error`, as in "Permission denied".
inline std::string errorText(int error) {
  return std::strerror(error);
}

// The message of a system call that failed: the call and what it was asked, then errno's text,
// as in "setsockopt SO_RCVBUF: Operation not permitted". `error` is errno as the call left it.
inline std::string callError(std::string_view call, int error = errno) {
  std::string text(call);
  text += ": ";
  text += errorText(error);
  return text;
}

#endif  // SERVERLIST_COMMON_CALL_ERROR_H_
