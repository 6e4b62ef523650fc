// The headless program's entry (dmx2kvn-headless): the shared entry steps
// (src/entry.h) without a window, linked without Qt Gui and Widgets.
#include "entry.h"

int main(int argc, char** argv) { return runEntry(argc, argv, EntryModes{}); }
