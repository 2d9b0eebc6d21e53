// The kernel's counters: a client socket's queue and drops, and the machine's receive-queue drops.

#include "scale_bench/kernel_counters.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "scale_bench/files.h"
#include "scale_bench/text.h"

namespace scale_bench {
namespace {

// The IPv6 table is searched first; `SocketWatch::table` stores the index into this array.
constexpr const char* kUdpTables[] = {"/proc/net/udp6", "/proc/net/udp"};

std::vector<std::uint64_t> socketInodes(pid_t pid) {
  std::vector<std::uint64_t> inodes;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return inodes;
  }
  constexpr std::string_view kPrefix = "socket:[";
  // Each link such as "socket:[12345]" yields 12345. Entries that are not sockets, and "." and
  // "..", whose readlink fails and gives an empty link, are skipped. Any socket's inode is
  // collected; findInTable keeps only those that appear in a UDP table.
  for (dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
    char target[64] = {};
    std::string path = directory + "/" + entry->d_name;
    // readlink does not add a terminator, so only its returned length is used.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.starts_with(kPrefix) && link.ends_with("]")) {
      link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
      if (std::optional<std::uint64_t> inode = parseUnsigned(link)) {
        inodes.push_back(*inode);
      }
    }
  }
  closedir(listing);
  return inodes;
}

// Looks for the inodes in a /proc/net/udp-style table; columns: sl, local, remote, st,
// tx_queue:rx_queue (hex), tr:when, retrnsmt, uid, timeout, inode, ref, pointer, drops. A client
// may have several sockets (serverlist's list sockets): their queues and drops are added up.
bool findInTable(const char* table, SocketWatch& watch) {
  if (!readFile(table, watch.buffer)) {
    return false;
  }
  bool found = false;
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  forEachLine(watch.buffer, [&](std::string_view line) {
    std::vector<std::string_view> words = splitWords(line);
    if (words.size() < 13) {
      return;
    }
    // A line whose tenth word is not one of the watched inodes is skipped, including the heading,
    // whose words do not parse as numbers.
    std::optional<std::uint64_t> inode = parseUnsigned(words[9]);
    if (!inode ||
        std::find(watch.inodes.begin(), watch.inodes.end(), *inode) == watch.inodes.end()) {
      return;
    }
    // The queues column is hex "tx:rx". For example, "00000000:00000A00" gives an rx of 2560
    // bytes.
    std::string_view queues = words[4];
    std::size_t colon = queues.find(':');
    std::optional<std::uint64_t> rx = colon == std::string_view::npos
                                          ? std::nullopt
                                          : parseUnsigned(queues.substr(colon + 1), 16);
    // The drops column is the last word and is decimal.
    std::optional<std::uint64_t> drops = parseUnsigned(words.back());
    if (rx && drops) {
      found = true;
      queued += *rx;
      dropped += *drops;
    }
  });
  // The summed queue only raises the peak across samples. Drops are replaced rather than added,
  // since each is the kernel's running count for its socket.
  if (found) {
    watch.peakQueue = std::max(watch.peakQueue, queued);
    watch.drops = dropped;
  }
  return found;
}

}  // namespace

void sampleSocket(pid_t pid, SocketWatch& watch) {
  // The fast path reuses the table and inodes found earlier. It costs one table read per sample.
  if (watch.table >= 0 && findInTable(kUdpTables[watch.table], watch)) {
    return;
  }
  // Not known yet, or gone from its table (the client may have replaced it): look again.
  watch.table = -1;
  watch.inodes = socketInodes(pid);
  if (watch.inodes.empty()) {
    return;
  }
  for (int table = 0; table < static_cast<int>(std::size(kUdpTables)); ++table) {
    if (findInTable(kUdpTables[table], watch)) {
      watch.table = table;
      // Once a socket has been found, `seen` stays true for the rest of the watch.
      watch.seen = true;
      return;
    }
  }
}

std::uint64_t rcvbufErrors() {
  std::uint64_t total = 0;
  std::string text;
  if (readFile("/proc/net/snmp", text)) {
    std::vector<std::string_view> names;
    // The "Udp: " prefix, with its space, leaves out the UdpLite lines.
    forEachLine(text, [&](std::string_view line) {
      if (!line.starts_with("Udp: ")) {
        return;
      }
      std::vector<std::string_view> words = splitWords(line);
      // The first Udp line holds the column names and the second holds their values. If
      // "RcvbufErrors" is the fifth name after "Udp:", words[5] of the value line holds its count.
      // Starting at 1 skips the "Udp:" label.
      if (names.empty()) {
        names = std::move(words);
        return;
      }
      for (std::size_t i = 1; i < words.size() && i < names.size(); ++i) {
        if (names[i] == "RcvbufErrors") {
          total += parseUnsigned(words[i]).value_or(0);
        }
      }
    });
  }
  std::string text6;
  if (readFile("/proc/net/snmp6", text6)) {
    forEachLine(text6, [&](std::string_view line) {
      std::vector<std::string_view> words = splitWords(line);
      // Each snmp6 line is a name and a value.
      if (words.size() == 2 && words[0] == "Udp6RcvbufErrors") {
        total += parseUnsigned(words[1]).value_or(0);
      }
    });
  }
  // A file that cannot be read adds 0. The sum is a running count for the whole machine, so it is
  // only useful as a difference between two reads.
  return total;
}

}  // namespace scale_bench
