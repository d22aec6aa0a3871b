// Who may talk to the page's server. It listens on 127.0.0.1 only, but a
// page from anywhere open in the same browser can still reach it: through a
// name of its own that resolves to 127.0.0.1 (DNS rebinding: its requests
// then carry that name as their Host) or with a WebSocket of its own to
// 127.0.0.1 (its Origin is then its site). So a request must name this
// server as its Host, and a WebSocket upgrade that says where it comes from
// must come from this server's own page.
#pragma once

#include <cstdint>
#include <string_view>

namespace s3c2440::web {

// "127.0.0.1:PORT" or "localhost:PORT" (any case), or either without the
// port when it is 80, as browsers then send it.
bool hostAllowed(std::string_view host, std::uint16_t port);

// The Origin of an upgrade: absent (a client that is no browser, which
// could send any header anyway), or "http://" and the request's own Host.
bool originAllowed(std::string_view origin, bool present, std::string_view host);

}  // namespace s3c2440::web
