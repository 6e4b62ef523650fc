// The program measured as a process of its own: started in headless mode
// without a display, and the time each of its threads spent on a CPU with
// its wake-ups, read from /proc/PID/task/TID (schedstat: nanoseconds, finer
// than the clock ticks of /proc/PID/stat). Qt-free; shared by the peer
// rows (peer_bench) and the headless and web rows (pipeline_bench).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct ThreadTime {
    std::string name;
    double seconds = 0;
    std::uint64_t voluntarySwitches = 0;  // the thread's sleeps: each is a wake-up to come
};

// By thread id.
std::map<int, ThreadTime> threadTimes(pid_t pid);

// CPU seconds spent between the two readings, by every thread or only by
// those named `named`: threads that began meanwhile count from 0 (a thread
// that ended meanwhile is missed: the program starts and ends no threads
// while it runs).
double cpuSecondsBetween(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                         std::string_view named = {});

// Voluntary context switches of the whole process between the two readings.
std::uint64_t switchesBetween(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after);

// `program --headless arguments...` with no display at all (headless mode
// must not need one); its output goes where this process's goes.
pid_t startHeadless(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace bench
