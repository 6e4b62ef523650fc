# The web view (src/web): what it makes of requests and how it writes the
# state (test_web_render), the server on headless mode's run in the private
# namespace (test_web_server: hostile requests, slow clients, the request
# deadline and the idle time-out without a newcomer, promtool, the
# datagrams meanwhile) and the page in Debian's chromium (test_web_browser).
dmx_test(test_web_render SOURCES web/test_web_render.cpp)
dmx_test(test_web_server SOURCES web/test_web_server.cpp web/raw_http.h LABELS threaded NETNS)
dmx_test(test_web_browser SOURCES web/test_web_browser.cpp NETNS)
