#include "run/whom_to_ask.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// A resolver for the tests, by the name's first label: "gone" has no address, "later" fails for
// now, "never" never answers, "both" is 192.0.2.1 and 2001:db8::1, "together" answers only once
// every "together" name is being looked up at the same time (at most kTogether), any other name is
// 192.0.2.1 with the port of the text.
constexpr int kTogether = 3;

struct Meeting {
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
};

LookUpFunction fakeResolver() {
  auto meeting = std::make_shared<Meeting>();
  return [meeting](std::string_view text) -> EndpointLookup {
    const std::string_view label = text.substr(0, text.find('.'));
    if (label == "gone") {
      return {Result<Endpoint>::failure("Name or service not known")};
    }
    if (label == "later") {
      return {Result<Endpoint>::failure("Temporary failure in name resolution"), true};
    }
    if (label == "together" || label == "never") {
      std::unique_lock<std::mutex> lock(meeting->mutex);
      meeting->waiting += label == "together" ? 1 : 0;
      meeting->arrived.notify_all();
      // "never" waits for good, and so does a "together" name looked up alone.
      meeting->arrived.wait(lock,
                            [&] { return label != "never" && meeting->waiting >= kTogether; });
    }
    const std::uint8_t address[4] = {192, 0, 2, 1};
    const Result<EndpointText> parsed = parseEndpointText(text);
    const std::uint16_t port = parsed.value.portNumber.value_or(1);
    EndpointLookup lookup{Result<Endpoint>::success(ipv4Endpoint(address, port))};
    if (label == "both") {
      lookup.otherFamily = resolveEndpoint("[2001:db8::1]:" + std::to_string(port)).value;
    }
    return lookup;
  };
}

NamedText master(std::string text) {
  return NamedText{std::move(text), "master", {}};
}
NamedText server(std::string text, std::string place = {}) {
  return NamedText{std::move(text), "server", std::move(place)};
}

TEST(LookUpNamed, LooksNamesUpAtOnceAndNamesThoseNotLookedUpInTime) {
  struct Case {
    const char* name;
    NamedTexts named;
    std::size_t masters;
    std::size_t servers;
    std::vector<std::string> notLookedUp;
    std::string error;
  };
  const Case cases[] = {
      {"names that each answer only while the others are looked up too",
       {{master("together.a.test:1"), master("together.b.test:1")}, {server("together.c.test:2")}},
       2,
       1,
       {},
       {}},
      {"a name that never answers, beside an address and a name that does",
       {{master("never.test:27950"), master("192.0.2.9:27950")}, {}},
       1,
       0,
       {"cannot look up master 'never.test:27950' in time: not asked"},
       {}},
      {"a resolver that cannot look it up for now, a server file's line",
       {{}, {server("later.test:27960", "servers.txt:4: "), server("ok.test:27960")}},
       0,
       1,
       {"servers.txt:4: cannot look up server 'later.test:27960' for now (Temporary failure in "
        "name resolution): not asked"},
       {}},
      {"a name that does not exist is a usage error, whatever the others do",
       {{}, {server("never.test:1"), server("gone.test:27960", "servers.txt:2: ")}},
       0,
       0,
       {},
       "servers.txt:2: cannot resolve server 'gone.test:27960': Name or service not known"},
      {"port 0",
       {{master("ok.test:0")}, {}},
       0,
       0,
       {},
       "invalid master 'ok.test:0': port 0 takes no datagrams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<WhomToAsk> whom =
        lookUpNamed(c.named, std::chrono::steady_clock::now() + 500ms, fakeResolver());
    EXPECT_EQ(whom.error, c.error);
    EXPECT_EQ(whom.value.masters.size(), c.masters);
    EXPECT_EQ(whom.value.servers.size(), c.servers);
    EXPECT_EQ(whom.value.notLookedUp, c.notLookedUp);
    if (c.error.empty()) {
      EXPECT_EQ(whom.value.mastersNotLookedUp + whom.value.masters.size(), c.named.masters.size());
      EXPECT_EQ(whom.value.serversNotLookedUp + whom.value.servers.size(), c.named.servers.size());
    }
  }
  // A name of both families: a master at each address, a server at the first.
  const Result<WhomToAsk> both =
      lookUpNamed(NamedTexts{{master("both.test:1")}, {server("both.test:2")}},
                  std::chrono::steady_clock::now() + 500ms, fakeResolver());
  ASSERT_EQ(both.error, "");
  std::vector<std::string> masters;
  for (const Endpoint& endpoint : both.value.masters) {
    masters.push_back(addressText(endpoint));
  }
  EXPECT_EQ(masters, (std::vector<std::string>{"192.0.2.1:1", "[2001:db8::1]:1"}));
  ASSERT_EQ(both.value.servers.size(), 1u);
  EXPECT_EQ(addressText(both.value.servers.front()), "192.0.2.1:2");
}

// -4 and -6 take a name's address of that family alone, for a master as for a server. A server
// without one is an error, as it is to ping and curl; a master is asked where it is, since it
// lists the servers of either family over either.
TEST(LookUpNamed, TakesOnlyTheAddressesOfTheFamilyAsked) {
  using F = AddressFamilies;
  struct Case {
    F families;
    NamedTexts named;
    std::vector<std::string> masters;
    std::vector<std::string> servers;
    std::string error;
  };
  const Case cases[] = {
      {F::kIpv4, {{master("both.test:1")}, {}}, {"192.0.2.1:1"}, {}, ""},
      {F::kIpv6, {{master("both.test:1")}, {}}, {"[2001:db8::1]:1"}, {}, ""},
      {F::kIpv6, {{}, {server("both.test:2")}}, {}, {"[2001:db8::1]:2"}, ""},
      {F::kIpv6,
       {{}, {server("both.test:2"), server("ok.test:3", "servers.txt:2: ")}},
       {},
       {},
       "servers.txt:2: server 'ok.test:3' has no IPv6 address (-6 asks IPv6 servers alone)"},
      {F::kIpv4, {{master("[2001:db8::2]:27950")}, {}}, {"[2001:db8::2]:27950"}, {}, ""},
      {F::kIpv6, {{master("ok.test:1")}, {}}, {"192.0.2.1:1"}, {}, ""},
      {F::kIpv6,
       {{}, {server("192.0.2.5:27960")}},
       {},
       {},
       "server '192.0.2.5:27960' has no IPv6 address (-6 asks IPv6 servers alone)"},
      {F::kIpv4,
       {{}, {server("[2001:db8::2]:27960")}},
       {},
       {},
       "server '[2001:db8::2]:27960' has no IPv4 address (-4 asks IPv4 servers alone)"},
  };
  for (const Case& c : cases) {
    const Result<WhomToAsk> whom =
        lookUpNamed(c.named, std::chrono::steady_clock::now() + 500ms, fakeResolver(), c.families);
    EXPECT_EQ(whom.error, c.error);
    std::vector<std::string> masters;
    std::vector<std::string> servers;
    for (const Endpoint& endpoint : whom.value.masters) {
      masters.push_back(addressText(endpoint));
    }
    for (const Endpoint& endpoint : whom.value.servers) {
      servers.push_back(addressText(endpoint));
    }
    EXPECT_EQ(masters, c.masters) << c.error;
    EXPECT_EQ(servers, c.servers) << c.error;
  }
}

}  // namespace
