#include "cache/cache_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/call_error.h"
#include "common/shown_text.h"

namespace {

// The number of symbolic links followed before the path counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

// The text of the link that `link` (O_PATH, not followed) is, whose status is `info`.
Result<std::string> readLink(int link, const struct stat& info) {
  std::string text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
  ssize_t length = 0;
  while ((length = ::readlinkat(link, "", text.data(), text.size())) >= 0 &&
         static_cast<std::size_t>(length) == text.size()) {
    text.resize(text.size() * 2);  // longer than its status said: make room
  }
  if (length < 0) {
    return Result<std::string>::failure(errorText(errno));
  }
  text.resize(static_cast<std::size_t>(length));
  return Result<std::string>::success(std::move(text));
}

// A path being walked: the directory reached so far and the names still to walk, the next one
// last. Empty names and "." stand where "a//b", "a/." or "a/" had them, so that a path that
// ends in one is known to name a directory.
struct Walk {
  UniqueFd directory;
  std::vector<std::string> pending;
};

// Puts the names of `text` before those still to walk; an absolute text starts again at "/".
Status enter(Walk& walk, const std::string& text) {
  if (text.empty()) {
    return Status::failure(errorText(ENOENT));
  }
  std::size_t begin = 0;
  if (text.front() == '/') {
    walk.directory.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!walk.directory.valid()) {
      return Status::failure(errorText(errno));
    }
    begin = text.find_first_not_of('/');
    if (begin == std::string::npos) {
      walk.pending.emplace_back(".");  // the root itself
      return Status::success();
    }
  }
  std::vector<std::string> names;
  for (std::size_t slash; (slash = text.find('/', begin)) != std::string::npos; begin = slash + 1) {
    names.push_back(text.substr(begin, slash - begin));
  }
  names.push_back(text.substr(begin));
  walk.pending.insert(walk.pending.end(), names.rbegin(), names.rend());
  return Status::success();
}

// Goes from the directory reached to `name` in it, not the last name of the path. Only a
// directory that is not a link is entered here.
Status enterDirectory(Walk& walk, const std::string& name, UniqueFd node, const struct stat& info) {
  if (name.empty() || name == ".") {
    return Status::success();
  }
  if (name == "..") {
    node.reset(::openat(walk.directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!node.valid()) {
      return Status::failure(errorText(errno));
    }
  } else if (!S_ISDIR(info.st_mode)) {
    return Status::failure(errorText(ENOTDIR));
  }
  walk.directory = std::move(node);
  return Status::success();
}

}  // namespace

bool mayFollowLink(const struct stat& link, uid_t user) {
  return link.st_uid == user || link.st_uid == 0;
}

Result<CacheLocation> locateCacheFile(const std::string& path) {
  using R = Result<CacheLocation>;
  Walk walk;
  walk.directory.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!walk.directory.valid()) {
    return R::failure(errorText(errno));
  }
  if (Status entered = enter(walk, path); !entered.ok()) {
    return R::failure(entered.error);
  }
  int links = 0;
  while (!walk.pending.empty()) {
    const std::string name = std::move(walk.pending.back());
    walk.pending.pop_back();
    const bool last = walk.pending.empty();
    if (last && (name.empty() || name == "." || name == "..")) {
      return R::failure(errorText(EISDIR));  // what a path ending so names is a directory
    }
    // Opened as what it is, a link not followed, so that its status and its text are of one
    // and the same file, however the directory changes meanwhile.
    UniqueFd node;
    struct stat info {};
    if (!name.empty() && name != "." && name != "..") {
      node.reset(::openat(walk.directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!node.valid() || ::fstat(node.get(), &info) != 0) {
        if (errno == ENOENT && last) {
          return R::success(CacheLocation{std::move(walk.directory), name});  // to create
        }
        return R::failure(errorText(errno));
      }
    }
    if (!node.valid() || !S_ISLNK(info.st_mode)) {
      if (last) {
        return R::success(CacheLocation{std::move(walk.directory), name});
      }
      if (Status entered = enterDirectory(walk, name, std::move(node), info); !entered.ok()) {
        return R::failure(entered.error);
      }
      continue;
    }
    if (!mayFollowLink(info, ::geteuid())) {
      return R::failure("not following " + shownText(name) + ", a symbolic link of uid " +
                        std::to_string(info.st_uid) + ": only this user's and root's are followed");
    }
    if (++links > kMaxLinks) {
      return R::failure(errorText(ELOOP));
    }
    Result<std::string> target = readLink(node.get(), info);
    if (!target.ok()) {
      return R::failure(target.error);
    }
    if (Status entered = enter(walk, target.value); !entered.ok()) {
      return R::failure(entered.error);
    }
  }
  return R::failure(errorText(ENOENT));  // not reached: the last name returns
}
