#ifndef SERVERLIST_CACHE_CACHE_LOCATION_H_
#define SERVERLIST_CACHE_CACHE_LOCATION_H_

#include <sys/stat.h>

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

// Where the cache file is: the directory that holds it, opened once (O_PATH), and its name
// there, so that everything the loader and the save do is relative to the one directory and no
// name in between can be swapped for another.
struct CacheLocation {
  UniqueFd directory;
  std::string name;
};

// Whether a symbolic link whose status is `link`, found in the directory whose status is
// `directory`, may be followed by user `user`: it is that user's own, or it belongs to the
// owner of a directory that nobody else may write. The kernel's rule for links in sticky
// world-writable directories (fs.protected_symlinks) is the same but for directories that only a
// group may write: there, too, another member could have planted the link.
bool mayFollowLink(const struct stat& link, const struct stat& directory, uid_t user);

// Finds the file that `path` names, its directory part resolved as the system resolves it and
// each symbolic link in its last part followed only where mayFollowLink allows, relative ones
// from the link's own directory. The file need not exist: a dangling link that may be followed
// names the file to create. Fails, naming the cause, at a link that may not be followed ("not
// following a symbolic link of uid 1001 in a directory that others may write"), a link to a
// directory, a loop of links, or a directory that cannot be opened.
Result<CacheLocation> locateCacheFile(const std::string& path);

#endif  // SERVERLIST_CACHE_CACHE_LOCATION_H_
