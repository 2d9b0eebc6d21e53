#ifndef SERVERLIST_OUTPUT_REPORT_H_
#define SERVERLIST_OUTPUT_REPORT_H_

#include <cstddef>
#include <string>
#include <string_view>

// Where reports go. A terminal acts on control characters, so a server could move the cursor,
// rewrite the title or worse: there they are shown as kControlPlaceholder. A pipe or a file gets
// the bytes exactly as they are.
enum class ReportTarget { kFileOrPipe, kTerminal };

inline constexpr char kControlPlaceholder = '?';

// Appends to `out` the report of a status reply from `sender` whose command ends at `endIndex`:
// the sender's address line, the information string with ": " after each key and a line feed
// after each value (each byte as the code point of its value, in UTF-8), and the lines after it
// as they are, without the datagram's last byte, followed by two line feeds.
//
// For a terminal, a control (C0 but tab and line feed, DEL, C1) is written as the placeholder
// instead: in the information string, each byte is a code point; the lines after it are read as
// UTF-8, so that a name in UTF-8 shows as it is, and each byte that is part of no well-formed
// character (a stray continuation byte, an overlong form, a surrogate, a cut character, ...) is
// one placeholder. There an invisible format character is one placeholder too, as a control is:
// U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+2064, U+2066-U+2069 and U+FEFF, the
// bidirectional and zero-width characters that would make one name look like another.
void renderReport(std::string_view sender, std::string_view datagram, std::size_t endIndex,
                  ReportTarget target, std::string& out);

#endif  // SERVERLIST_OUTPUT_REPORT_H_
