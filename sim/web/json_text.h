// Text as a JSON string literal. Bytes that are not printable ASCII are
// escaped as \u00XX, so a UART's bytes (any of 0-255) pass unchanged: the
// page takes each character's code as the byte.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace s3c2440::web {

inline std::string jsonString(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += fmt::format("\\u{:04x}", b);
    }
  }
  return out += '"';
}

}  // namespace s3c2440::web
