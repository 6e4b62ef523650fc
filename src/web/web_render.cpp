/*
 * Renders one WebSnapshot as metrics text for a scraper or as JSON for the page. Both are built by
 * appending to a string, so the order of the calls is the order of the output. Text from outside
 * passes through labelValue or jsonString, which share utf8Length to keep valid characters whole
 * and replace broken bytes, so one odd device name cannot spoil the whole answer.
 */
#include "web_render.h"

#include <cstdio>

namespace {

// Declared ahead because labelValue uses it before its definition.
std::size_t utf8Length(std::string_view text, std::size_t i);

void appendNumber(std::string& out, std::uint64_t n) { out += std::to_string(n); }

void appendRate(std::string& out, double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", rate);
    out += text;
}

// A label value of the text format (UTF-8): backslash, quote and line feed
// escaped; other control bytes, which a name read from a device may hold, as
// '?', and bytes that are not UTF-8 as U+FFFD.
std::string labelValue(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t length = utf8Length(text, i);
        // A valid multi-byte character is copied whole; none of its bytes can be a quote,
        // backslash or control byte.
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // One byte is consumed from here on, either ASCII or broken. After a broken one, reading
        // resumes at the very next byte: c3 28 gives U+FFFD and then "(".
        ++i;
        if (length == 0) out += "\xef\xbf\xbd";
        else if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += '?';
        else out += c;
    }
    return out;
}

// Collects the metrics text. family() writes the two heading lines and remembers the name that
// each following sample() repeats, so it must come before its samples. take() moves the text out
// and is the last call.
class Metrics {
public:
    void family(const char* name, const char* type, const char* help)
    {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // `labels` is written between the braces as it stands, so the caller supplies the quotes and
    // escapes the values.
    void sample(std::uint64_t value, const std::string& labels = {})
    {
        out_ += name_;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += ' ';
        appendNumber(out_, value);
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::string name_;
};

// Decodes one UTF-8 sequence at `i`; its length, or 0 when it is not one.
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    // The caller keeps `i` below text.size(); this read has no check of its own.
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned lowest = 0;
    if (b < 0x80) return 1;
    // c0 and c1 are left out because they could only begin an overlong form of an ASCII character.
    // `lowest` is the smallest code that needs this many bytes.
    if (b >= 0xc2 && b <= 0xdf) length = 2, lowest = 0x80;
    else if (b >= 0xe0 && b <= 0xef) length = 3, lowest = 0x800;
    else if (b >= 0xf0 && b <= 0xf4) length = 4, lowest = 0x10000;
    else return 0;
    // A sequence cut off by the end of the text counts as broken, which also keeps the loop below
    // inside the text.
    if (i + length > text.size()) return 0;
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. For e2 82 ac
    // the code goes 0x2, 0x82, 0x20ac.
    unsigned code = b & (0x3f >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xc0) != 0x80) return 0;
        code = code << 6 | (c & 0x3f);
    }
    // Refuses codes written longer than needed, past Unicode's end, or in the surrogate range: e0
    // 80 80 decodes to 0, below the 0x800 a three-byte form must reach.
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

}  // namespace

// Returns the text with its surrounding quotes, so callers append it as a complete JSON value;
// empty text gives a pair of quotes.
std::string jsonString(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
            ++i;
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
            ++i;
        } else if (const std::size_t length = utf8Length(text, i)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

std::string metricsText(const WebSnapshot& s)
{
    Metrics m;
    m.family("dmx2kvn_frames_total", "counter", "DMX frames read from the interface since it was opened.");
    m.sample(s.frames);
    m.family("dmx2kvn_frames_other_start_code_total", "counter",
             "Frames read whose start code is not 0 (not levels; not sent on).");
    m.sample(s.otherStartCodes);
    m.family("dmx2kvn_frames_dropped_total", "counter", "Frames the interface's line never delivered, by reason.");
    // Both reasons are samples of one family, told apart by label, so a reader can sum them or
    // take each alone.
    m.sample(s.framesDropped, "reason=\"bad_line\"");
    m.sample(s.framesReplaced, "reason=\"replaced\"");
    m.family("dmx2kvn_breaks_total", "counter", "Breaks seen on the DMX line.");
    m.sample(s.breaks);
    m.family("dmx2kvn_line_errors_total", "counter", "Errors on the DMX line, by kind.");
    m.sample(s.framingErrors, "kind=\"framing\"");
    m.sample(s.overruns, "kind=\"overrun\"");
    m.family("dmx2kvn_datagrams_sent_total", "counter", "Datagrams and packets sent, by output.");
    m.sample(s.kvnSent, "output=\"kvn\"");
    // An output that is switched off has no sample at all, which differs from one that is on and
    // has sent 0.
    if (s.sacnOn) m.sample(s.sacnSent, "output=\"sacn\"");
    if (s.artnetOn) m.sample(s.artnetSent, "output=\"artnet\"");
    m.family("dmx2kvn_send_failures_total", "counter", "Datagrams and packets the network refused, by output.");
    m.sample(s.kvnFailures, "output=\"kvn\"");
    // The snapshot holds one failure count for both outputs, hence the joint label.
    if (s.sacnOn || s.artnetOn) m.sample(s.outputFailures, "output=\"sacn_artnet\"");
    m.family("dmx2kvn_interface_present", "gauge", "1 while the DMX interface is open and plugged in.");
    m.sample(s.interfacePresent ? 1 : 0);
    m.family("dmx2kvn_dmx_signal", "gauge", "1 while DMX frames arrive (one within the last second).");
    m.sample(s.dmxSignal ? 1 : 0);
    m.family("dmx2kvn_universe", "gauge", "The universe number the KVN datagrams carry.");
    m.sample(static_cast<std::uint64_t>(s.universe));
    m.family("dmx2kvn_interface_info", "gauge", "The DMX interface: its description and how it is selected.");
    // The value is a constant 1; the information is in the labels. Both texts are escaped here
    // because sample() does not do it.
    m.sample(1, "interface=\"" + labelValue(s.interfaceName) + "\",selection=\"" + labelValue(s.selection) + "\"");
    return m.take();
}

std::string statusJson(const WebSnapshot& s, const WebRates& rates)
{
    std::string out;
    // A starting capacity to save reallocations, not a limit.
    out.reserve(3000);
    out += "{\"levels\":[";
    for (std::size_t i = 0; i < s.levels.size(); ++i) {
        if (i) out += ',';
        appendNumber(out, s.levels[i]);
    }
    // field and flag each begin with a comma, so they can only follow an earlier member; the
    // levels array, written first, provides it.
    const auto field = [&out](const char* name, std::uint64_t value) {
        out += ",\"";
        out += name;
        out += "\":";
        appendNumber(out, value);
    };
    const auto flag = [&out](const char* name, bool value) {
        out += ",\"";
        out += name;
        out += value ? "\":true" : "\":false";
    };
    out += "]";
    field("frames", s.frames);
    field("otherStartCodes", s.otherStartCodes);
    out += ",\"lineErrors\":{\"framing\":";
    appendNumber(out, s.framingErrors);
    out += ",\"overrun\":";
    appendNumber(out, s.overruns);
    out += "},\"framesDropped\":{\"badLine\":";
    appendNumber(out, s.framesDropped);
    out += ",\"replaced\":";
    appendNumber(out, s.framesReplaced);
    out += "}";
    field("breaks", s.breaks);
    out += ",\"datagramsSent\":{\"kvn\":";
    appendNumber(out, s.kvnSent);
    if (s.sacnOn) out += ",\"sacn\":" + std::to_string(s.sacnSent);
    if (s.artnetOn) out += ",\"artnet\":" + std::to_string(s.artnetSent);
    out += "}";
    field("sendFailures", s.kvnFailures);
    field("outputFailures", s.outputFailures);
    // Unknown rates are written as null, not 0, so the keys stay present and the reader can tell
    // "not measured" from "nothing arriving".
    if (rates.known) {
        out += ",\"framesPerSecond\":";
        appendRate(out, rates.framesPerSecond);
        out += ",\"datagramsPerSecond\":";
        appendRate(out, rates.kvnPerSecond);
    } else {
        out += ",\"framesPerSecond\":null,\"datagramsPerSecond\":null";
    }
    flag("connected", s.connected);
    flag("interfacePresent", s.interfacePresent);
    flag("dmxSignal", s.dmxSignal);
    out += ",\"interface\":" + jsonString(s.interfaceName);
    out += ",\"selection\":" + jsonString(s.selection);
    field("universe", static_cast<std::uint64_t>(s.universe));
    out += ",\"outputs\":[";
    for (std::size_t i = 0; i < s.outputs.size(); ++i) {
        if (i) out += ',';
        out += jsonString(s.outputs[i]);
    }
    out += "]}";
    return out;
}
