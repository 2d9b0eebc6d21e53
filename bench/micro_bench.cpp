// The per-datagram hot paths, without sockets: rendering a status reply and reading a list.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/endpoint.h"
#include "protocol/datagram.h"
#include "protocol/report.h"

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

}  // namespace

BENCHMARK_MAIN();
