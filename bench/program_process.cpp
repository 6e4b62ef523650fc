/*
 * Takes readings of a process's threads from /proc and subtracts an earlier reading from a later
 * one. The kernel's figures are running totals since each thread began, so one reading alone says
 * nothing about a stretch of time.
 */
#include "program_process.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bench {

std::map<int, ThreadTime> threadTimes(pid_t pid)
{
    namespace fs = std::filesystem;
    std::map<int, ThreadTime> times;
    std::error_code error;
    // With the error code, a process already gone gives an empty map, not an exception.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::ifstream comm(task.path() / "comm");
        unsigned long long nanos = 0;
        ThreadTime t;
        // A thread can end between the listing and this read; it is then left out.
        if (!(schedstat >> nanos)) continue;
        std::getline(comm, t.name);
        t.seconds = static_cast<double>(nanos) / 1e9;
        std::ifstream status(task.path() / "status");
        // Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line; the number
        // starts after the label's 24 characters.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntarySwitches = std::stoull(line.substr(24));
        times[std::stoi(task.path().filename().string())] = t;
    }
    return times;
}

double cpuSecondsBetween(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                         std::string_view named)
{
    double sum = 0;
    for (const auto& [tid, t] : after) {
        // The kernel cuts a thread's name to 15 characters, so a longer `named` matches nothing.
        if (!named.empty() && t.name != named) continue;
        const auto b = before.find(tid);
        sum += t.seconds - (b != before.end() ? b->second.seconds : 0);
    }
    return sum;
}

std::uint64_t switchesBetween(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after)
{
    std::uint64_t sum = 0;
    for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        // Unsigned: readings passed in the wrong order would wrap to a huge sum.
        sum += t.voluntarySwitches - (b != before.end() ? b->second.voluntarySwitches : 0);
    }
    return sum;
}

pid_t startHeadless(const std::string& program, const std::vector<std::string>& arguments)
{
    const pid_t pid = fork();
    if (pid == 0) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--headless")};
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; the caller still gets a pid, and learns of it from exit
        // status 127.
        _exit(127);
    }
    return pid;
}

}  // namespace bench
