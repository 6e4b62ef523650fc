// What the web view makes of a request, before anything is answered: the
// path it names and whether its Host header may reach the bridge. Pure: no
// I/O; safe from any thread. Everything here reads bytes from the network
// and refuses whatever it does not recognise exactly.
#pragma once

#include <optional>
#include <string_view>

enum class WebRoute { Page, Script, Style, Metrics, Status };

// The one resource a path names (the query already split off by the HTTP
// library), or none: exact matches only, so "/../x", "//" or "/index.html"
// name nothing.
std::optional<WebRoute> routeOf(std::string_view path);

// GET and HEAD read; every other method is refused (405).
bool methodAllowed(std::string_view method);

// A Host header ("name", "name:port", "[v6]:port") may reach the bridge
// when it names localhost or the address the connection came in on
// (`localAddress`, numeric, as the socket says: "127.0.0.1", "::1",
// "::ffff:192.0.2.1"). A page on another site whose name was made to
// resolve to this machine (DNS rebinding) sends its own name and is refused.
// A missing or malformed header is refused too.
bool hostAllowed(std::optional<std::string_view> host, std::string_view localAddress);
