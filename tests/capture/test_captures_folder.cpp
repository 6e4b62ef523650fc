// Every capture in tests/captures/ replayed at @fast, its frames and line
// counts checked against what its text file expects. A capture a user sends
// of a dongle that does not work becomes one more file pair there.
//
// Each is played twice: as it is, and written again as pcapng by
// Wireshark's editcap (the same events in the other file format).
//
// The text file beside FILE.pcap is FILE.txt: free text (where it came
// from, what the dongle is), and lines "expect KEY: VALUE" with KEY one of
// frames, breaks, framing-errors, overruns, dropped (the counts after the
// whole capture) and digest (FNV-1a, 32 bits, of every frame read, each
// preceded by its length as two bytes, low first).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "capture_files.h"
#include "replay_backend.h"
#include "scratch.h"
#include "tshark_check.h"

using namespace capturetest;

namespace {

std::uint32_t digest(const std::vector<Bytes>& frames)
{
    std::uint32_t hash = 2166136261u;
    const auto add = [&](std::uint8_t byte) { hash = (hash ^ byte) * 16777619u; };
    for (const Bytes& frame : frames) {
        add(static_cast<std::uint8_t>(frame.size()));
        add(static_cast<std::uint8_t>(frame.size() >> 8));
        for (const std::uint8_t b : frame) add(b);
    }
    return hash;
}

std::map<std::string, std::string> expectations(const std::filesystem::path& text)
{
    std::map<std::string, std::string> expected;
    std::ifstream in(text);
    const std::string prefix = "expect ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        expected[line.substr(prefix.size(), colon - prefix.size())] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return expected;
}

}  // namespace

TEST(Captures, EachReplaysAsItsTextSays)
{
    std::vector<std::filesystem::path> captures;
    for (const auto& entry : std::filesystem::directory_iterator(DMX2KVN_CAPTURES_DIR))
        if (entry.path().extension() == ".pcap") captures.push_back(entry.path());
    std::sort(captures.begin(), captures.end());
    ASSERT_FALSE(captures.empty());
    scratch::Folder folder("h-cap-folder");
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> plays;  // capture, its text file
    for (const auto& capture : captures) {
        auto text = capture;
        text.replace_extension(".txt");
        plays.emplace_back(capture, text);
        const auto pcapng = folder.path() / (capture.stem().string() + ".pcapng");
        ASSERT_TRUE(capturetest::toPcapng(capture.string(), pcapng.string(), (folder.path() / "editcap").string()));
        plays.emplace_back(pcapng, text);
    }
    for (const auto& [capture, text] : plays) {
        SCOPED_TRACE(capture.filename().string());
        ASSERT_TRUE(std::filesystem::exists(text)) << "every capture has its text file";
        const auto expected = expectations(text);
        ASSERT_FALSE(expected.empty()) << "no \"expect KEY: VALUE\" lines";
        d2xx::unregisterAllBackends();
        d2xx::capture::registerReplayBackend();
        const Replayed r = replay(capture.string() + "@fast");
        ASSERT_TRUE(r.opened) << r.error;
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08x", digest(r.frames));
        const std::map<std::string, std::string> got{
            {"frames", std::to_string(r.frames.size())},
            {"breaks", std::to_string(r.counters.breaks)},
            {"framing-errors", std::to_string(r.counters.framingErrors)},
            {"overruns", std::to_string(r.counters.overruns)},
            {"dropped", std::to_string(r.counters.framesDropped)},
            {"digest", hash},
        };
        for (const auto& [key, value] : expected) {
            ASSERT_TRUE(got.count(key)) << "unknown expectation " << key;
            EXPECT_EQ(got.at(key), value) << key;
        }
        if (std::getenv("DMX2KVN_SHOW_CAPTURES"))
            for (const auto& [key, value] : got) std::printf("expect %s: %s\n", key.c_str(), value.c_str());
        d2xx::unregisterAllBackends();
    }
}
