// tshark, a real third-party reader of usbmon captures, run on a capture
// file (never on a live interface): whether it opens the file without
// error and what its FTDI dissector makes of the line status bytes. And its
// editcap, which writes a capture again as pcapng (as Wireshark saves).
// Started with posix_spawn (threaded tests must not fork), with an
// environment of its own. Qt-free, header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace capturetest {

struct TsharkReading {
    bool ran = false;
    int exitCode = -1;
    std::string errors;                   // what it said on stderr, but its warning about running as root
    std::vector<unsigned> lineStatuses;   // ftdi-ft.line_status of every packet that has one
    std::size_t malformed = 0;            // packets it found malformed
};

// Runs `args` (a program on /usr/bin or /bin) with its output to
// `out` and `err`; its exit status, -1 when it did not run.
inline int runTool(std::vector<std::string> args, const std::string& out, const std::string& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin", home = "HOME=/tmp";
    char* envp[] = {path.data(), home.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `capture` written again as pcapng at `pcapng`; false when editcap failed.
inline bool toPcapng(const std::string& capture, const std::string& pcapng, const std::string& scratchPrefix)
{
    return runTool({"editcap", "-F", "pcapng", capture, pcapng}, scratchPrefix + ".out", scratchPrefix + ".err") == 0;
}

inline TsharkReading readWithTshark(const std::string& capture, const std::string& scratchPrefix)
{
    TsharkReading r;
    const std::string out = scratchPrefix + ".out", err = scratchPrefix + ".err";
    const int exitCode = runTool({"tshark", "-n", "-r", capture, "-T", "fields", "-e", "ftdi-ft.line_status", "-e",
                                  "_ws.malformed"},
                                 out, err);
    if (exitCode < 0) return r;
    r.exitCode = exitCode;
    r.ran = true;
    std::ifstream errors(err);
    for (std::string line; std::getline(errors, line);)
        if (line.find("could be dangerous") == std::string::npos) r.errors += line + "\n";
    std::ifstream fields(out);
    for (std::string line; std::getline(fields, line);) {
        const auto tab = line.find('\t');
        const std::string status = line.substr(0, tab);
        if (tab != std::string::npos && tab + 1 < line.size()) ++r.malformed;
        if (status.empty()) continue;
        // Several packets of one transfer: "0x60,0x78".
        std::stringstream each(status);
        for (std::string value; std::getline(each, value, ',');) r.lineStatuses.push_back(std::stoul(value, nullptr, 16));
    }
    return r;
}

}  // namespace capturetest
