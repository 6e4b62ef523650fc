// The web view as the programs run it (--web). Its server (web_server.h)
// links libmicrohttpd, and through it GnuTLS and the libraries that come
// with it: some 3.5 MB of a bridge's resident memory that a bridge without
// --web never uses. So the server is a module of its own (web_module.h,
// dmx2kvn-web.so), loaded only when --web asks for it, and only from the
// program's own files (program_files.h: beside the running program, or
// where the install put it, from the window program's folder or the
// headless program's: DMX2KVN_WEB_MODULE_FROM_BINDIR and
// DMX2KVN_WEB_MODULE_FROM_HEADLESS_DIR); never from a path the environment
// or the command line gives.
//
// Thread safety: start and destroy on the program's main thread.
#pragma once

#include <memory>

#include "command_line.h"
#include "web_server.h"

struct WebModule;

class WebView {
public:
    // Loads the module and starts its server where `where` says, and says
    // on stderr where it listens ("dmx2kvn: web view on
    // http://127.0.0.1:8080/ ..."), or why it cannot (then null).
    static std::unique_ptr<WebView> start(WebServer::Provider provider, const WebListen& where);
    // Stops the server: every connection closed, its threads joined.
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

private:
    WebView(const WebModule& module, WebServer* server) : module_(module), server_(server) {}

    const WebModule& module_;
    WebServer* const server_;
};
