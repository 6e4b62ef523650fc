// The whole pipeline at full DMX rate: the real window, receiver and sender
// over the real-time virtual DMX interface, with a listener of our own on
// port 3333 that timestamps every datagram. Runs only inside the private
// network namespace made by scripts/netns-run (./benchmark takes care of that).
//
//   pipeline_bench run --slots N --seconds S [--load] [--label TEXT]
//       One measured run; prints one JSON object.
//   pipeline_bench ui-cost --changing|--static [--frames N]
//       Drives frames one at a time through a stepped interface; under
//       callgrind (--instr-atstart=no) instrumentation is on only from the
//       frame on the line to the end of the repaint it caused. --screenshot
//       FILE.png keeps a picture of the window after the last frame.
//   pipeline_bench headless --program PATH --seconds S
//       The program in headless mode as a process of its own: its CPU and
//       resident memory; prints one JSON object.
//   pipeline_bench headless --program PATH --seconds S --outputs
//       The same with sACN and Art-Net on too (all three outputs).
//   pipeline_bench outputs --seconds S
//       sACN and Art-Net: packets/s and latency line end -> packet; prints
//       one JSON object.
//   pipeline_bench web-cost --program PATH --seconds S --rounds R
//       The web view's CPU with no viewer, one and twenty, and the datagrams
//       meanwhile; prints one JSON object per set-up and round.
//   pipeline_bench web-latency --seconds S
//       Frame on the line to the page's grid in chromium; prints one JSON
//       object.
//   pipeline_bench report OUT.json FRAGMENT.json...
//       Gathers the runs, prints the table with targets, writes OUT.json.
#include "pipeline_bench.h"

#include <QFontDatabase>
#include <QString>

#include <cstdio>
#include <cstring>

#include "private_network.h"

namespace bench {

std::string argValue(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

bool hasArg(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

void loadWindowFont()
{
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf"));
}

}  // namespace bench

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report") return bench::report(argc, argv);
    requirePrivateNetwork();
    if (mode == "run") return bench::measuredRun(argc, argv);
    if (mode == "ui-cost") return bench::uiCost(argc, argv);
    if (mode == "headless") return bench::headlessCost(argc, argv);
    if (mode == "outputs") return bench::outputsCost(argc, argv);
    if (mode == "web-cost") return bench::webCost(argc, argv);
    if (mode == "web-latency") return bench::webLatency(argc, argv);
    std::fprintf(stderr, "usage: pipeline_bench run|ui-cost|headless|outputs|web-cost|web-latency|report ...\n");
    return 2;
}
