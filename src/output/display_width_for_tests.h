#ifndef SERVERLIST_OUTPUT_DISPLAY_WIDTH_FOR_TESTS_H_
#define SERVERLIST_OUTPUT_DISPLAY_WIDTH_FOR_TESTS_H_

// For tests: the terminal columns that printed UTF-8 takes, measured apart from the code that
// printed it.

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/utf8.h"
#include "output/text.h"

// The columns that UTF-8 text takes; a byte that is not part of a valid sequence counts 1.
inline std::size_t displayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    if (const std::optional<Decoded> decoded = decodeUtf8(utf8, i)) {
      width += static_cast<std::size_t>(codePointWidth(decoded->codePoint));
      i += decoded->length;
    } else {
      ++width;
      ++i;
    }
  }
  return width;
}

#endif  // SERVERLIST_OUTPUT_DISPLAY_WIDTH_FOR_TESTS_H_
