// The window program's entry: the shared entry steps (src/entry.h) with the
// window (src/program_run.h). A headless command line is handed to the
// headless program, which has none of the window's libraries
// (src/headless_program.h).
#include <QApplication>
#include <QFontDatabase>

#include <cstdio>
#include <cstdlib>

#include "entry.h"
#include "headless_program.h"
#include "program_run.h"

namespace {

void loadWindowFont()
{
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"));
}

bool setInEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Qt aborts (status 134, with a page about platform plugins) when it finds
// no display at all; a user on a machine without one needs one line.
bool someDisplayNamed()
{
    return setInEnvironment("DISPLAY") || setInEnvironment("WAYLAND_DISPLAY") || setInEnvironment("QT_QPA_PLATFORM");
}

int runWindow(int& argc, char** argv, const CommandLine& line)
{
    if (!someDisplayNamed()) {
        std::fputs("dmx2kvn: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                   "--headless runs the bridge without a window\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    return runProgram(loadWindowFont, line.web);
}

}  // namespace

int main(int argc, char** argv)
{
    EntryModes modes;
    modes.window = runWindow;
    modes.beforeHeadless = execHeadlessProgram;
    return runEntry(argc, argv, modes);
}
