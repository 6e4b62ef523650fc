// What one bridge is made from: everything the command line says about one
// connection, read once by the entry steps (src/entry.h) or made by a test.
// Two bridges made from two values share nothing.
#pragma once

#include <optional>
#include <string>

#include "command_line.h"
#include "selection.h"
#include "standard_outputs.h"

struct BridgeOptions {
    // Which interface is ours (--device, or the default rule), and what its
    // opens carry (the recorder of --record).
    d2xx::Selection selection;
    // The universe text of headless mode (--universe); the window reads its
    // KVN Universe field instead.
    std::string universe = "0";
    // --interface: the link every datagram of this bridge leaves by; none:
    // the routes.
    std::optional<std::string> sendingInterface;
    // --send-on-frame: every frame's datagram sent as the line closes it,
    // instead of the last frame every 20 ms.
    bool sendOnFrame = false;
    // --sacn, --artnet and their settings; none on: no output.
    StandardOutputChoice outputs;
    // --web: where the web view of this bridge listens; none: no web view.
    std::optional<WebListen> web;
};
