// Scratch places for tests of what the program reads from the machine: a
// temporary folder (a fake sysfs, /proc or lock directory), removed with
// everything in it when the fixture ends, and a pseudo-terminal with its
// device numbers (a serial port someone may hold). Qt-free, header-only.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace scratch {

class Folder {
public:
    // A new folder under the temporary directory, named "<prefix>-XXXXXX".
    explicit Folder(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data())) root_ = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    dev_t rdev = 0;
    Pty()
    {
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        path = name;
        struct stat st{};
        if (fstat(slave, &st) == 0) rdev = st.st_rdev;
    }
    ~Pty()
    {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

}  // namespace scratch
