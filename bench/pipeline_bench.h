// The benchmark driver's four modes, one file each, and what they share
// from the command line.
#pragma once

#include <string>

namespace bench {

int measuredRun(int argc, char** argv);  // measured_run.cpp
int uiCost(int argc, char** argv);       // ui_cost.cpp
int report(int argc, char** argv);       // report.cpp
int headlessCost(int argc, char** argv); // headless_cost.cpp
int outputsCost(int argc, char** argv);  // outputs_cost.cpp
int webCost(int argc, char** argv);      // web_cost.cpp
int webLatency(int argc, char** argv);   // web_latency.cpp

std::string argValue(int argc, char** argv, const char* name, const char* fallback);
bool hasArg(int argc, char** argv, const char* name);

// The window's own font, as the installed program has it.
void loadWindowFont();

}  // namespace bench
