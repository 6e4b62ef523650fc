// Headless mode in a program of its own. The window program links Qt Gui and
// Widgets, and through them X11, OpenGL and the font libraries: about 6 MB
// of a headless run's resident memory that it never uses. So dmx2kvn hands a
// headless command line to dmx2kvn-headless, the same entry and bridge built
// without them, by exec: the same process (a service's main process stays
// the one systemd started), the same arguments, environment and open files.
//
// The headless program is looked for next to the running program (a build
// tree), then where the install puts it, relative to the program's folder
// (DMX2KVN_HEADLESS_FROM_BINDIR, "../libexec/dmx2kvn/dmx2kvn-headless").
// Neither place comes from the command line or the environment, and a
// program there is run only when nobody but root and this user could have
// put it there (it and its folders owned by one of them and writable by no
// one else, sticky folders aside); otherwise headless mode runs here.
#pragma once

// Replaces this process with the headless program, given the same argv.
// Returns only when there is none or it cannot be started: the run then goes
// on in this process, as it did before there was a headless program.
void execHeadlessProgram(char** argv);
