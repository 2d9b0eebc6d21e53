#include "cache/cache_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The number of symbolic links followed before the path counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

std::string errorText(int error) {
  return std::strerror(error);
}

// The directory part of `path` and its last part: "." for a bare name, "/" at the root.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Result<std::string> readLink(int directory, const std::string& name, const struct stat& link) {
  std::string text(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
  ssize_t length = 0;
  while ((length = ::readlinkat(directory, name.c_str(), text.data(), text.size())) >= 0 &&
         static_cast<std::size_t>(length) == text.size()) {
    text.resize(text.size() * 2);  // the link changed since it was looked at: make room
  }
  if (length < 0) {
    return Result<std::string>::failure(errorText(errno));
  }
  text.resize(static_cast<std::size_t>(length));
  return Result<std::string>::success(std::move(text));
}

}  // namespace

bool mayFollowLink(const struct stat& link, const struct stat& directory, uid_t user) {
  const bool othersMayWrite = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return link.st_uid == user || (link.st_uid == directory.st_uid && !othersMayWrite);
}

Result<CacheLocation> locateCacheFile(const std::string& path) {
  using R = Result<CacheLocation>;
  auto [directory, name] = splitPath(path);
  CacheLocation at;
  at.name = std::move(name);
  at.directory.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.directory.valid()) {
    return R::failure(errorText(errno));
  }
  for (int links = 0; links <= kMaxLinks; ++links) {
    // What a link ending in "/", "." or ".." names is a directory.
    if (at.name.empty() || at.name == "." || at.name == "..") {
      return R::failure(errorText(EISDIR));
    }
    struct stat info {};
    if (::fstatat(at.directory.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? R::success(std::move(at)) : R::failure(errorText(errno));
    }
    if (!S_ISLNK(info.st_mode)) {
      return R::success(std::move(at));
    }
    struct stat holder {};
    if (::fstat(at.directory.get(), &holder) != 0) {
      return R::failure(errorText(errno));
    }
    if (!mayFollowLink(info, holder, ::geteuid())) {
      return R::failure("not following a symbolic link of uid " + std::to_string(info.st_uid) +
                        " in a directory that others may write");
    }
    Result<std::string> target = readLink(at.directory.get(), at.name, info);
    if (!target.ok()) {
      return R::failure(target.error);
    }
    if (target.value.empty()) {
      return R::failure(errorText(ENOENT));
    }
    auto [nextDirectory, nextName] = splitPath(target.value);
    // Relative to the link's directory; an absolute target ignores it.
    UniqueFd next(
        ::openat(at.directory.get(), nextDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) {
      return R::failure(errorText(errno));
    }
    at.directory = std::move(next);
    at.name = std::move(nextName);
  }
  return R::failure(errorText(ELOOP));
}
