// Small wrappers over the C library: an owned stdio stream, the text of errno.

#ifndef SERVERLIST_TOOLS_SIMNET_SYSTEM_H_
#define SERVERLIST_TOOLS_SIMNET_SYSTEM_H_

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace simnet {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

inline std::string errnoText() {
  return std::strerror(errno);
}

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_SYSTEM_H_
