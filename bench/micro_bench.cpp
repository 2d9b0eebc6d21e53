// The per-datagram hot paths, without sockets: rendering a status reply (as the report, as JSON
// and as a brief row) and reading a list.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/known_servers.h"
#include "output/brief_table.h"
#include "output/json_report.h"
#include "output/report.h"
#include "protocol/datagram.h"
#include "protocol/status_view.h"
#include "query/engine.h"
#include "run/views.h"

namespace {

// About 700 bytes: 25 pairs, two values with Latin-1 bytes, 8 player lines.
std::string statusReply() {
  std::string reply = "\xFF\xFF\xFF\xFFstatusResponse\n";
  reply += "\\sv_hostname\\Bench Server 17";
  for (int i = 0; i < 22; ++i) {
    reply += "\\setting_" + std::to_string(i) + "\\value " + std::to_string(i * 37);
  }
  reply += "\\sv_location\\Caf\xE9 du Port, hall B";
  reply += "\\sv_admin\\\xC4rger & Sons hosting\n";
  for (int i = 0; i < 8; ++i) {
    reply += std::to_string(i * 3) + " " + std::to_string(20 + i * 11) + " \"Player Number " +
             std::to_string(i) + "\"\n";
  }
  while (reply.size() < 700) {
    reply.insert(reply.find('\n', 20), "x");
  }
  return reply;
}

// A reply as the simulated servers send it: 747 bytes, 25 pairs with the keys the views read,
// two Latin-1 values and 8 player lines, two of them with colour codes.
std::string gameStatusReply() {
  std::string reply = "\xFF\xFF\xFF\xFFstatusResponse\n";
  reply +=
      "\\sv_hostname\\Sim Server 17\\mapname\\sim_harbor\\g_gametype\\2\\sv_maxclients\\16"
      "\\protocol\\71\\version\\SimArena 1.36.2_SIM linux-x86_64 Dec 15 2024 12:00:00"
      "\\fraglimit\\30\\timelimit\\15\\capturelimit\\8\\g_needpass\\0\\sv_privateClients\\2"
      "\\sv_minPing\\0\\sv_maxPing\\400\\sv_floodProtect\\1\\sv_allowDownload\\1"
      "\\sv_maxRate\\25000\\sv_dlRate\\100\\dmflags\\0\\g_maxGameClients\\0\\bot_minplayers\\0"
      "\\gamename\\simarena\\sv_location\\Caf\xe9 du Port, hall B, rack 17"
      "\\sv_admin\\\xc4rger & Sons hosting, night desk"
      "\\g_motd\\Welcome to simulated server 17. Play fair, no camping, have fun!"
      "\\sv_serverid\\134623";
  const char* names[] = {"Ace",  "^1Red^7Fox", "Blitz", "Cobalt",
                         "Dusk", "Echo Six",   "Fang",  "^4Jinx^7"};
  std::string players;
  for (int i = 0; i < 8; ++i) {
    players += std::to_string(i * 13 % 41) + " " + std::to_string(5 + i * 29 % 200) + " \"" +
               names[i] + "\"\n";
  }
  // Padded in the last value to the size of BM_RenderReport's reply.
  reply.append(747 - reply.size() - 1 - players.size(), '0');
  reply += '\n';
  return reply + players;
}

// 196 entries, ending right after the last port as a real master's full datagrams do.
std::string listReply() {
  std::string reply = "\xFF\xFF\xFF\xFFgetserversResponse";
  for (int i = 0; i < 196; ++i) {
    reply += '\\';
    reply += {char(198), char(51), char(100 + i / 100), char(i), char(0x6D), char(0x2E + i % 8)};
  }
  return reply;
}

// Argument 0 renders for a pipe or a file, 1 for a terminal.
void BM_RenderReport(benchmark::State& state) {
  const ReportTarget target =
      state.range(0) == 0 ? ReportTarget::kFileOrPipe : ReportTarget::kTerminal;
  const std::string reply = statusReply();
  const std::size_t endIndex = splitDatagram(reply)->endIndex;
  std::string out;
  for (auto _ : state) {
    out.clear();
    renderReport("198.51.100.17:27960", reply, endIndex, target, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_RenderReport)->ArgName("terminal")->Arg(0)->Arg(1);

// Taking a reply apart: the part that every view but the report shares.
void BM_ParseStatusView(benchmark::State& state) {
  const std::string reply = gameStatusReply();
  const std::size_t endIndex = splitDatagram(reply)->endIndex;
  StatusView view;
  for (auto _ : state) {
    parseStatusView(reply, endIndex, view);
    benchmark::DoNotOptimize(view.info.data());
  }
  state.counters["pairs"] = static_cast<double>(view.info.size());
  state.counters["players"] = static_cast<double>(view.players.size());
}
BENCHMARK(BM_ParseStatusView);

// Per reply in --json mode: taking the reply apart and writing its object.
void BM_RenderJson(benchmark::State& state) {
  const std::string reply = gameStatusReply();
  const std::size_t endIndex = splitDatagram(reply)->endIndex;
  StatusView view;
  std::string out;
  for (auto _ : state) {
    out.clear();
    parseStatusView(reply, endIndex, view);
    appendJsonReport("198.51.100.17:27960", std::chrono::nanoseconds(23'456'789), view, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderJson);

// Per reply in --brief mode: taking the reply apart and keeping its row.
void BM_MakeBriefRow(benchmark::State& state) {
  const std::string reply = gameStatusReply();
  const std::size_t endIndex = splitDatagram(reply)->endIndex;
  StatusView view;
  for (auto _ : state) {
    parseStatusView(reply, endIndex, view);
    BriefRow row = makeBriefRow("198.51.100.17:27960", std::chrono::nanoseconds(23'456'789), view);
    benchmark::DoNotOptimize(row.texts.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_MakeBriefRow);

// The report of BM_MakeBriefRow's reply for a pipe or a file, so that the two paths per reply
// stand side by side on the same bytes.
void BM_ReportOfGameReply(benchmark::State& state) {
  const std::string reply = gameStatusReply();
  const std::size_t endIndex = splitDatagram(reply)->endIndex;
  std::string out;
  for (auto _ : state) {
    out.clear();
    renderReport("198.51.100.17:27960", reply, endIndex, ReportTarget::kFileOrPipe, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ReportOfGameReply);

// Once when the window closes: sorting the rows of N servers and writing the table, here for a
// terminal 120 columns wide with colours.
void BM_BriefTable(benchmark::State& state) {
  const std::string reply = gameStatusReply();
  const StatusView view = parseStatusView(reply, splitDatagram(reply)->endIndex);
  std::vector<BriefRow> rows;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    rows.push_back(makeBriefRow("198.51.100." + std::to_string(i % 256) + ":27960",
                                std::chrono::nanoseconds(i * 7919 % 300'000'000), view));
  }
  std::string out;
  for (auto _ : state) {
    std::vector<BriefRow> sorted = rows;
    sortBriefRows(sorted, SortKey::kPing);
    out.clear();
    appendBriefTable(sorted, {120, true}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["table_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_BriefTable)->Arg(5000)->Unit(benchmark::kMillisecond);

// One window of each view, as the receiver's thread and then the main thread run it: N replies
// from N senders, each handed to the view's reply and its text taken away as the output queue
// takes it, then what the view prints at the end. From a fresh state, which is freed at the end
// as the run frees it. Argument 0 is the report, 1 JSON, 2 the brief table.
void BM_ViewWindow(benchmark::State& state) {
  const View& view = *views()[static_cast<std::size_t>(state.range(0))];
  const auto count = static_cast<std::size_t>(state.range(1));
  const std::string base = gameStatusReply();
  const std::string_view name = "Sim Server 17";
  std::vector<std::string> datagrams;
  std::vector<std::string> senders;
  for (std::size_t i = 0; i < count; ++i) {
    std::string reply = base;
    reply.replace(reply.find(name), name.size(), "Sim Server " + std::to_string(i));
    datagrams.push_back(std::move(reply));
    senders.push_back("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                      ":27960");
  }
  const std::size_t endIndex = splitDatagram(base)->endIndex;
  std::size_t printed = 0;
  for (auto _ : state) {
    ViewState viewState;
    std::string out;
    printed = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const StatusReply reply{.sender = senders[i],
                              .datagram = datagrams[i],
                              .endIndex = endIndex,
                              .ping = std::chrono::nanoseconds(i * 7919 % 300'000'000)};
      view.reply(viewState, reply, out);
      printed += out.size();
      out.clear();
    }
    if (view.atEnd != nullptr) {
      view.atEnd(viewState, ViewEnd{}, out);
    }
    printed += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(view.name));
  state.counters["printed_bytes"] = static_cast<double>(printed);
}
BENCHMARK(BM_ViewWindow)
    ->ArgNames({"view", "replies"})
    ->ArgsProduct({{0, 1, 2}, {20000}})
    ->Unit(benchmark::kMillisecond);

void BM_ReadListEntries(benchmark::State& state) {
  const std::string reply = listReply();
  const std::size_t endIndex = splitDatagram(reply)->endIndex;
  std::vector<Endpoint> entries;
  for (auto _ : state) {
    readListEntries(reply, endIndex, entries);
    benchmark::DoNotOptimize(entries.data());
  }
  state.counters["entries"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_ReadListEntries);

void BM_AddressText(benchmark::State& state) {
  const std::uint8_t address[4] = {198, 51, 100, 17};
  const Endpoint endpoint = ipv4Endpoint(address, 27960);
  for (auto _ : state) {
    benchmark::DoNotOptimize(addressText(endpoint));
  }
}
BENCHMARK(BM_AddressText);

// The table work of one run for N listed servers that all answer: the list is handed to the
// engine in datagrams of 196, each followed by what the engine then hands out to send (and the
// listed servers looked up by their address text, as the run does); then each reply, in another
// order, is recorded by the engine and its sender's text in the cache's table. From empty
// tables, as a run starts, with a key as a run has. With `remembered` 1 it is a second run: the
// same servers come from the cache file first, in a third order, as the loader hands them over.
void BM_KnownServersRun(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool second = state.range(1) != 0;
  std::vector<Endpoint> listed;
  for (std::size_t i = 0; i < count; ++i) {
    const auto address = static_cast<std::uint32_t>(0x7F010001 + i);
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    listed.push_back(ipv4Endpoint(bytes, 27960));
  }
  std::vector<Endpoint> answering = listed;
  std::shuffle(answering.begin(), answering.end(), std::mt19937(1));
  std::vector<Endpoint> saved;
  std::vector<std::string> cacheLines;
  if (second) {
    saved = listed;
    std::shuffle(saved.begin(), saved.end(), std::mt19937(2));
    for (const Endpoint& server : saved) {
      cacheLines.push_back(addressText(server));
    }
  }
  const HashKey key = randomHashKey();
  std::string text;
  DueRequests due;
  std::vector<Endpoint> datagram;
  for (auto _ : state) {
    KnownServers known(key);
    QuerySettings settings;
    settings.window = Deadline::max();
    QueryEngine engine = makeQueryEngine(settings, key);
    addMaster(engine, listed.front());
    for (std::size_t i = 0; i < saved.size(); ++i) {
      known.lastSeen.insert(cacheLines[i], 1);
      addRemembered(engine, saved[i]);
    }
    finishRemembered(engine);
    const Deadline now = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < count; first += 196) {
      datagram.assign(listed.begin() + static_cast<std::ptrdiff_t>(first),
                      listed.begin() + static_cast<std::ptrdiff_t>(std::min(count, first + 196)));
      addListed(engine, 0, datagram, first + 196 >= count, now);
      takeDue(engine, now, 1, SIZE_MAX, due);
      for (const ServerKey& server : due.listedTaken) {
        text.clear();
        appendAddressText(endpointOfServerKey(server), text);
        if (std::int64_t* seen = known.lastSeen.find(text)) {
          *seen = 2;
        }
      }
    }
    for (const Endpoint& server : answering) {
      text.clear();
      appendAddressText(server, text);
      recordAnswer(engine, server, text, 2, false);
      known.lastSeen.assign(text, 3);
    }
    benchmark::DoNotOptimize(engine.counts.answered);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_KnownServersRun)
    ->ArgNames({"servers", "remembered"})
    ->ArgsProduct({{5000, 50000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
