/*
 * Loads the web server's module and drives it through the function table it exports: make, start,
 * listening and, from the destructor, destroy. The caller holds a WebView while the server runs;
 * when the start fails it gets null and stderr gets a line.
 */
#include "web_view.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "program_files.h"
#include "web_module.h"

#if !defined(DMX2KVN_WEB_MODULE_FROM_BINDIR) || !defined(DMX2KVN_WEB_MODULE_FROM_HEADLESS_DIR)
#error "DMX2KVN_WEB_MODULE_FROM_BINDIR and _FROM_HEADLESS_DIR must come from the build (where the install puts dmx2kvn-web.so)"
#endif

namespace {

// The module's table, or null with why. The module stays loaded for the
// process's life: its libraries register exit handlers of their own, and
// a second --web in one process (the tests' windows) finds it loaded.
const WebModule* loadModule(std::string& why)
{
    const auto found = programFiles(kWebModuleFile, {DMX2KVN_WEB_MODULE_FROM_BINDIR, DMX2KVN_WEB_MODULE_FROM_HEADLESS_DIR});
    if (found.empty()) {
        why = std::string("the web view's module ") + kWebModuleFile + " is not installed beside the program";
        return nullptr;
    }
    // RTLD_NOW resolves the module's functions here, so a missing one is reported as a failed load
    // instead of ending the program at a later call; RTLD_LOCAL keeps its symbols out of other
    // libraries' lookups.
    void* handle = ::dlopen(found.front().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        why = "cannot load " + found.front() + ": " + (error ? error : "unknown error");
        return nullptr;
    }
    const auto* module = static_cast<const WebModule*>(::dlsym(handle, kWebModuleSymbol));
    // The version is compared before a function of the table is called, as another build's table
    // may be laid out differently.
    if (!module || module->version != kWebModuleVersion) {
        why = found.front() + " is not this program's web view module (another build?)";
        return nullptr;
    }
    return module;
}

}  // namespace

std::unique_ptr<WebView> WebView::start(WebServer::Provider provider, const WebListen& where)
{
    std::string error;
    const WebModule* module = loadModule(error);
    WebServer* server = module ? module->make(std::move(provider)) : nullptr;
    // A server that was made but did not start goes back to the module that made it.
    if (server && !module->start(*server, where.address, where.port, error)) {
        module->destroy(server);
        server = nullptr;
    }
    if (!server) {
        std::fprintf(stderr, "dmx2kvn: --web: %s\n", error.c_str());
        return nullptr;
    }
    std::string said;
    for (const std::string& address : module->listening(*server))
        said += (said.empty() ? "" : " and ") + ("http://" + address + "/");
    std::fprintf(stderr, "dmx2kvn: web view on %s\n", said.c_str());
    return std::unique_ptr<WebView>(new WebView(*module, server));
}

WebView::~WebView() { module_.destroy(server_); }
