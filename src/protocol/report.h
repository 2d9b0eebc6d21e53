#ifndef SERVERLIST_PROTOCOL_REPORT_H_
#define SERVERLIST_PROTOCOL_REPORT_H_

#include <cstddef>
#include <string>
#include <string_view>

// Appends to `out` the report of a status reply from `sender` whose command ends at `endIndex`:
// the sender's address line, the information string with ": " after each key and a line feed
// after each value (each byte as the code point of its value, in UTF-8), and the lines after it
// as they are, without the datagram's last byte, followed by two line feeds.
void renderReport(std::string_view sender, std::string_view datagram, std::size_t endIndex,
                  std::string& out);

#endif  // SERVERLIST_PROTOCOL_REPORT_H_
