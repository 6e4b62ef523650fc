// The program's entry steps, shared by the window program (dmx2kvn) and the
// headless program (dmx2kvn-headless): reads the command line
// (runtime/command_line.h), registers the interface backends it asks for,
// then runs headless mode (src/headless_run.h) or hands over to the window.
//
// Exit statuses: 0 after a normal end (and after --help, --version,
// --list-devices); 1 for --list-devices --device SEL when SEL names no
// interface now (or several); 2 for a command line that is refused, an
// --interface the machine does not have, or a malformed --device (a --device
// that names nothing yet is waited for).
#pragma once

#include <functional>

#include "command_line.h"

struct EntryModes {
    // Runs the window program; the program has none when this is empty, and
    // refuses a command line without --headless or another action.
    // It gets the command line as read (--web and the rest).
    std::function<int(int& argc, char** argv, const CommandLine& line)> window;
    // Called for a headless command line before anything is opened or
    // registered; returns only when the run is to go on in this process.
    std::function<void(char** argv)> beforeHeadless;
};

int runEntry(int argc, char** argv, const EntryModes& modes);
