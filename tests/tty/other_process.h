// Another program for the tests of ports held by someone else: a real
// process (sleep), alive until the fixture ends, that may hold a device node
// open as its standard input, as a terminal program holds its port. Also the
// PID of a process that has ended, for stale lock files. Qt-free and free of
// any test framework. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace ttytest {

class OtherProcess {
public:
    // Alive, holding `holdOpen` (a device node) open when it is given.
    explicit OtherProcess(const std::string& holdOpen = {}) : pid_(spawn({"sleep", "600"}, holdOpen))
    {
        // The child may still carry this program's name for a moment: the
        // tests expect others to see it as "sleep".
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && name() != "sleep" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~OtherProcess()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    bool ok() const { return pid_ > 0 && name() == "sleep"; }
    pid_t pid() const { return pid_; }

    // The PID of a process that ran and has ended (and been reaped).
    static pid_t endedPid()
    {
        const pid_t pid = spawn({"true", nullptr}, {});
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return pid;
    }

private:
    std::string name() const
    {
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::string line;
        std::getline(comm, line);
        return line;
    }

    struct Argv {
        const char* program;
        const char* argument;
    };
    // posix_spawn returns once the child has run its file actions and
    // exec'd: the node is open in it by then.
    static pid_t spawn(Argv args, const std::string& holdOpen)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!holdOpen.empty()) posix_spawn_file_actions_addopen(&actions, 0, holdOpen.c_str(), O_RDWR | O_NOCTTY, 0);
        char* argv[] = {const_cast<char*>(args.program), const_cast<char*>(args.argument), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, args.program, &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    pid_t pid_;
};

}  // namespace ttytest
