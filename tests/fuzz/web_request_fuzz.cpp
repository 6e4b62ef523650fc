// libFuzzer target: what the web view makes of bytes from the network (a
// Host header against the addresses a connection may come in on, a path)
// and the JSON string it writes of any name: never a crash, a Host allowed
// only when it names localhost or that address, and a JSON string with no
// raw control byte and no unescaped quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web_render.h"
#include "web_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* local : {"127.0.0.1", "::1", "::ffff:192.0.2.10", ""}) {
        if (hostAllowed(text, local) && text.find_first_of("lL") == std::string_view::npos &&
            text.find_first_of("0123456789:") == std::string_view::npos)
            std::abort();  // neither localhost nor an address
        if (std::string_view(local).empty() && hostAllowed(text, local) && text.find_first_of("lL") == std::string_view::npos)
            std::abort();  // no address to match: only localhost
    }
    (void)routeOf(text);
    (void)methodAllowed(text);
    const std::string json = jsonString(text);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') std::abort();
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        if (b < 0x20 || b == 0x7f) std::abort();
        if (b == '\\') ++i;
        else if (b == '"') std::abort();
    }
    return 0;
}
