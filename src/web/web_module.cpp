// The web view's module: the table the program looks up by name
// (web_module.h).
#include "web_module.h"

extern "C" {
// Looked up with dlsym under kWebModuleSymbol.
extern const WebModule dmx2kvn_web_module;
const WebModule dmx2kvn_web_module = {
    kWebModuleVersion,
    [](WebServer::Provider provider) { return new WebServer(std::move(provider)); },
    [](WebServer& server, const std::string& address, int port, std::string& error) {
        return server.start(address, port, error);
    },
    [](const WebServer& server) { return server.listening(); },
    [](WebServer* server) { delete server; },
};
}
