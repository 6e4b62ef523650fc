// The window program's entry: the shared entry steps (src/entry.h) with the
// window (src/program_run.h). A headless command line is handed to the
// headless program, which has none of the window's libraries
// (src/headless_program.h).
#include <QApplication>
#include <QFontDatabase>

#include "entry.h"
#include "headless_program.h"
#include "program_run.h"

namespace {

void loadWindowFont()
{
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"));
}

int runWindow(int& argc, char** argv)
{
    QApplication app(argc, argv);
    return runProgram(loadWindowFont);
}

}  // namespace

int main(int argc, char** argv)
{
    EntryModes modes;
    modes.window = runWindow;
    modes.beforeHeadless = execHeadlessProgram;
    return runEntry(argc, argv, modes);
}
