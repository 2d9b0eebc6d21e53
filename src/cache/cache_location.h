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

// Whether a symbolic link whose status is `link` may be followed by user `user`: it is that
// user's own, or root's. Any other link could have been planted by someone who may not write
// what it names, wherever it is: in a shared directory, or in that user's own one.
bool mayFollowLink(const struct stat& link, uid_t user);

// Finds the file that `path` names, walking it one name at a time without following any link
// on the way (O_NOFOLLOW), and following each symbolic link, in the directory part as in the
// last name, only where mayFollowLink allows: relative ones from the link's own directory. The
// file need not exist: a dangling link that may be followed names the file to create. Fails,
// naming the cause, at a link that may not be followed ("not following sub, a symbolic link of
// uid 1001: only this user's and root's are followed"), a link to a directory, a loop of links,
// or a directory that cannot be opened.
Result<CacheLocation> locateCacheFile(const std::string& path);

#endif  // SERVERLIST_CACHE_CACHE_LOCATION_H_
