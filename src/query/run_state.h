#ifndef SERVERLIST_QUERY_RUN_STATE_H_
#define SERVERLIST_QUERY_RUN_STATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/endpoint.h"
#include "common/known_servers.h"
#include "common/siphash.h"
#include "net/udp_socket.h"
#include "query/engine.h"
#include "query/requests.h"

// What the threads of a run share: the query engine and the servers known for the cache file,
// under one lock that only this type takes. The receiver hands it what arrives and sends what it
// says is due, the loader hands it the cache file's servers, and the live count reads how many
// answered; each operation holds the lock for its whole length, so the engine and the table
// change together, and every request of the run goes out under it, from the one thread that
// sends.
//
// Before the threads start and once they have ended, the run reads and changes both without the
// lock (engine(), known()).
class RunState {
 public:
  // `key` is the run's, for the hash of the known servers' tables (randomHashKey).
  explicit RunState(QueryEngine engine, HashKey key = {})
      : engine_(std::move(engine)), known_(key) {}

  // The receiver's: what arrives and what goes (see query/requests.h and query/engine.h).
  std::optional<std::size_t> masterOf(std::string_view sender, ListKind kind);
  void addListed(std::size_t master, const std::vector<Endpoint>& listed, bool endOfList,
                 Deadline now);
  Answer recordReply(const Endpoint& from, std::string_view sender, std::int64_t arrivedAt,
                     bool kernelTime);
  SentNow sendDueRequests(const UdpSocket& socket, DueRequests& due);
  void observeWork(std::uint64_t work, std::chrono::nanoseconds busy);
  bool paced();
  Deadline nextDueAt(Deadline now);
  bool nothingToWaitFor(Deadline now);

  // The loader's. A line of the cache file: its text enters the table unless it is there, and
  // its server is handed to the engine (addRemembered).
  void remember(std::string_view address, std::int64_t seen, const Endpoint& server);
  // A line kept as written, with no server to ask; true when its text was new to the table.
  bool keepAsWritten(std::string_view address, std::int64_t seen);
  bool isKnown(std::string_view address);
  // A line dropped: its name does not exist (KnownServers::forgotten).
  void forget(std::string_view address, std::int64_t seen);
  void finishRemembered();

  // The live count's: the servers that have answered so far.
  std::uint64_t answeredSoFar();

  // Without the lock: only while no other thread shares this.
  QueryEngine& engine() { return engine_; }
  const QueryEngine& engine() const { return engine_; }
  KnownServers& known() { return known_; }
  const KnownServers& known() const { return known_; }

 private:
  std::mutex mutex_;
  QueryEngine engine_;
  KnownServers known_;
};

#endif  // SERVERLIST_QUERY_RUN_STATE_H_
