// The page's files (index.html, app.js, style.css in this folder), compiled
// into the program by embed_files.cmake: the page needs nothing from
// anywhere else.
#pragma once

#include <cstddef>

struct WebAsset {
    const char* data;
    std::size_t size;
};

extern const WebAsset kWebPage;    // index.html
extern const WebAsset kWebScript;  // app.js
extern const WebAsset kWebStyle;   // style.css
