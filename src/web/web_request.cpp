/*
 * Three independent checks on the text of a request, with no state between them. Paths and methods
 * are compared byte for byte with fixed strings. The Host check first splits off brackets and
 * port, then accepts localhost in any case, or an address whose 16 bytes equal those of the
 * connection's local address, so two spellings of one address match.
 */
#include "web_request.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    // Equal sizes also keep b[i] below in range.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool digitsOnly(std::string_view text)
{
    // Form only: "99999" passes, while the empty port of "localhost:" does not.
    if (text.empty() || text.size() > 5) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// An address as 16 bytes, IPv4 as IPv4-mapped IPv6, so that "127.0.0.1"
// and "::ffff:127.0.0.1" compare equal; none when `text` is no literal.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text)
{
    // INET6_ADDRSTRLEN counts the terminating zero, which inet_pton needs and a string_view may
    // lack.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char copy[INET6_ADDRSTRLEN] = {};
    std::memcpy(copy, text.data(), text.size());
    std::array<unsigned char, 16> bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, copy, &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy, &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WebRoute> routeOf(std::string_view path)
{
    if (path == "/") return WebRoute::Page;
    if (path == "/app.js") return WebRoute::Script;
    if (path == "/style.css") return WebRoute::Style;
    if (path == "/metrics") return WebRoute::Metrics;
    if (path == "/status.json") return WebRoute::Status;
    return std::nullopt;
}

bool methodAllowed(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool hostAllowed(std::optional<std::string_view> header, std::string_view localAddress)
{
    if (!header) return false;
    std::string_view host = *header;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and rest is ":8080".
        host = host.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (!digitsOnly(port)) return false;
        }
        // Only an IPv6 literal goes in brackets.
        if (host.find(':') == std::string_view::npos) return false;
    } else {
        // An IPv6 literal without brackets fails here: "::1" splits at its first colon, leaving
        // ":1" as the port.
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (!digitsOnly(port)) return false;
        }
    }
    if (host.empty()) return false;
    if (equalIgnoringCase(host, "localhost")) return true;
    const auto named = addressBytes(host);
    const auto local = addressBytes(localAddress);
    // Both must parse, since two empty optionals would compare equal.
    return named && local && *named == *local;
}
