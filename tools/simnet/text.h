// Decimal text of numbers and IPv4 endpoints, appended without allocating.

#ifndef SERVERLIST_TOOLS_SIMNET_TEXT_H_
#define SERVERLIST_TOOLS_SIMNET_TEXT_H_

#include <cstdint>
#include <string>

namespace simnet {

void appendNumber(std::string& out, std::uint64_t value);

// A.B.C.D:PORT, from a host-order address.
void appendEndpoint(std::string& out, std::uint32_t address, std::uint16_t port);

std::string endpointText(std::uint32_t address, std::uint16_t port);

}  // namespace simnet

#endif  // SERVERLIST_TOOLS_SIMNET_TEXT_H_
