/*
 * Compares a request's Host and Origin headers, as text, with the names this server goes by.
 */
#include "web/origin_check.h"

#include <strings.h>

#include <string>

namespace s3c2440::web {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool hostAllowed(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    // The port is compared as text, so for port 8080 "localhost:08080" is refused.
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    name = host.substr(0, colon);
  } else if (port != 80) {
    return false;
  }
  return name == "127.0.0.1" || equalNoCase(name, "localhost");
}

bool originAllowed(std::string_view origin, bool present, std::string_view host) {
  if (!present) return true;
  constexpr std::string_view kScheme = "http://";
  // The length test comes first, so the origin can hold nothing beyond scheme and host, such as a
  // trailing slash.
  return origin.size() == kScheme.size() + host.size() && equalNoCase(origin.substr(0, kScheme.size()), kScheme) &&
         equalNoCase(origin.substr(kScheme.size()), host);
}

}  // namespace s3c2440::web
