// What the web view's module (dmx2kvn-web.so: the server of web_server.h,
// built with libmicrohttpd) gives the program that loads it (web_view.h):
// one table of functions under one C name, and the version of that table,
// which the program checks before it calls anything. The module and the
// program come from one build; the table only keeps the server's symbols
// out of the program, so that it links libmicrohttpd only through the
// module.
#pragma once

#include <string>
#include <vector>

#include "web_server.h"

struct WebModule {
    int version;
    WebServer* (*make)(WebServer::Provider provider);
    bool (*start)(WebServer& server, const std::string& address, int port, std::string& error);
    std::vector<std::string> (*listening)(const WebServer& server);
    void (*destroy)(WebServer* server);  // stops it first
};

inline constexpr int kWebModuleVersion = 1;
inline constexpr const char* kWebModuleSymbol = "dmx2kvn_web_module";
inline constexpr const char* kWebModuleFile = "dmx2kvn-web.so";
