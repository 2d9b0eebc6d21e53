// Decimal text of numbers and IPv4 endpoints.

#include "simnet/text.h"

#include <charconv>

namespace simnet {

void appendNumber(std::string& out, std::uint64_t value) {
  // Twenty characters hold the longest uint64 (20 digits), so to_chars always fits.
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendEndpoint(std::string& out, std::uint32_t address, std::uint16_t port) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    appendNumber(out, (address >> shift) & 0xFF);
    out += shift > 0 ? '.' : ':';
  }
  appendNumber(out, port);
}

std::string endpointText(std::uint32_t address, std::uint16_t port) {
  std::string text;
  appendEndpoint(text, address, port);
  return text;
}

}  // namespace simnet
