# The web view (src/web): what it makes of requests and how it writes the
# state (test_web_render), the server on headless mode's run in the private
# namespace (test_web_server: hostile requests, slow clients, the request
# deadline and the idle time-out without a newcomer, promtool, the
# datagrams meanwhile), the page in Debian's chromium (test_web_browser) and
# the window program's (test_web_window).
dmx_test(test_web_render SOURCES web/test_web_render.cpp LIBS dmx2kvn_web)
dmx_test(test_web_server SOURCES web/test_web_server.cpp web/raw_http.h LABELS threaded NETNS LIBS dmx2kvn_web)
dmx_test(test_web_browser SOURCES web/test_web_browser.cpp web/devtools_browser.h NETNS LIBS dmx2kvn_web)
# The window program's web view: shown at Connect, withdrawn at Disconnect.
dmx_test(test_web_window SOURCES web/test_web_window.cpp web/raw_http.h window_fixture.h LABELS threaded NETNS LIBS dmx2kvn_web)
