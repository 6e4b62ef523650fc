// The program's run, from the application title to the end of the UI event
// loop, as the entry (dmx2kvn.cpp) runs it: title, `setUp` (fonts, interface
// backends), the main window (Form1), the event loop.
//
// SIGINT, SIGTERM and SIGHUP close the window as its close box does
// (FormClose: the workers stop, the interface is closed) and end the loop;
// the run then returns 0, as after closing the window. An exception that
// escapes is shown in a message box captioned with the application title;
// the run then returns 1.
//
// With the options' web (--web), the window's web view (src/web/web_view.h) listens
// there while the window is open; the run returns 2 when it cannot.
//
// UI thread only; a QApplication must exist.
#pragma once

#include <functional>
#include <optional>

#include "bridge_options.h"

// `options`: the window's bridge's.
int runProgram(const std::function<void()>& setUp, BridgeOptions options = {});
