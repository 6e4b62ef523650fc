# The FTDI backend (driver/ftdi/ftdi_backend.h).
#
# The packet parser's unit test: the parser and the receive queue alone, on
# GoogleTest, no Qt and no umockdev.
driver_test(test_ftdi_packets SOURCES ftdi/test_ftdi_packets.cpp support/gtest_bytes.h)
# The kernel's serial port on a chip and whether another process has it
# open, on a fake sysfs tree (no umockdev): the logic that keeps the backend
# off a chip whose ttyUSBn is in use.
driver_test(test_ftdi_sio_port SOURCES ftdi/test_ftdi_sio_port.cpp tty/other_process.h)
target_include_directories(test_ftdi_sio_port PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# The tests against an emulated FT232R under umockdev (real libftdi and
# libusb; tests/ftdi/emulated_ftdi.h), which run under umockdev-wrapper.
#
# umockdev's preload library and the sanitizers do mix. ASan insists on
# coming first in the library list so that its interceptors win;
# verify_asan_link_order=0 waives that, and then the libc calls umockdev
# wraps (open, read, write, ioctl, stat, ...) go unchecked by ASan's
# interceptors while everything else (heap, stack, UB) is checked as usual.
# TSan needs nothing. So these tests run in all three builds (labelled
# threaded for TSan, not no-asan); the label umockdev selects them.

# The emulated chip's pure parts: its receive side and packets, and the DMX
# line it hears. No umockdev, no I/O: their own test runs without the wrapper.
add_library(ftdi_chip_model STATIC ftdi/chip_packets.cpp ftdi/chip_packets.h ftdi/dmx_line.cpp ftdi/dmx_line.h)
target_include_directories(ftdi_chip_model PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/ftdi)
dmx_test(test_chip_packets SOURCES ftdi/test_chip_packets.cpp LIBS ftdi_chip_model)

pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper REQUIRED)

# The emulated FT232R itself, split by job (ftdi/emulated_ftdi_state.h): the
# chip as the host sees it, the bus and its hubs, a chip on its port
# (plugging, the kernel driver, the serial port), faults a test switches on,
# and the umockdev and usbdevfs plumbing. Tests include emulated_ftdi.h only.
add_library(ftdi_emulator STATIC
  ftdi/emulated_ftdi.h ftdi/emulated_ftdi_state.h
  ftdi/emulated_chip.cpp
  ftdi/emulated_bus.cpp
  ftdi/emulated_plug.cpp
  ftdi/emulated_faults.cpp
  ftdi/emulated_ftdi.cpp)
target_include_directories(ftdi_emulator PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/ftdi)
target_link_libraries(ftdi_emulator PUBLIC PkgConfig::UMOCKDEV ftdi_chip_model)

# ftdi_umockdev_test(NAME SOURCES <files> [NETNS] [LABELS <labels>] [STARTS_PROGRAMS])
#   NETNS: inside scripts/netns-run as well (the test broadcasts datagrams).
#   STARTS_PROGRAMS: the test starts the program as a child (QProcess). The
#   child runs through umockdev's preload between fork and exec, and the
#   preload starts a thread there; the child execs at once, so ThreadSanitizer's
#   refusal of threads after a multi-threaded fork is waived for this test.
function(ftdi_umockdev_test name)
  cmake_parse_arguments(T "NETNS;STARTS_PROGRAMS" "" "SOURCES;LABELS" ${ARGN})
  set(tsan_fork "")
  if(T_STARTS_PROGRAMS)
    set(tsan_fork ":die_after_fork=0")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE dmx2kvn_core dmx2kvn_test_support Qt6::Test ftdi_emulator)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/ftdi)
  set(command ${UMOCKDEV_WRAPPER} $<TARGET_FILE:${name}>)
  list(APPEND T_LABELS umockdev threaded)
  if(T_NETNS)
    list(PREPEND command ${PROJECT_SOURCE_DIR}/scripts/netns-run)
    list(APPEND T_LABELS netns)
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1${tsan_fork}:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp;ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

ftdi_umockdev_test(test_ftdi_backend SOURCES ftdi/test_ftdi_backend.cpp ftdi/ftdi_test_support.h)
# Pro widgets on the emulated FT232R; --list-devices runs the program itself
# (it sends nothing).
ftdi_umockdev_test(test_ftdi_pro SOURCES ftdi/test_ftdi_pro.cpp ftdi/ftdi_test_support.h)
target_compile_definitions(test_ftdi_pro PRIVATE DMX2KVN_PROGRAM="$<TARGET_FILE:dmx2kvn>")
add_dependencies(test_ftdi_pro dmx2kvn)
ftdi_umockdev_test(test_ftdi_window SOURCES ftdi/test_ftdi_window.cpp ftdi/ftdi_test_support.h ftdi/line_datagrams.h NETNS)
ftdi_umockdev_test(test_ftdi_program_exit SOURCES ftdi/test_ftdi_program_exit.cpp NETNS)
ftdi_umockdev_test(test_ftdi_headless SOURCES ftdi/test_ftdi_headless.cpp ftdi/line_datagrams.h NETNS STARTS_PROGRAMS)
target_compile_definitions(test_ftdi_headless PRIVATE DMX2KVN_PROGRAM="$<TARGET_FILE:dmx2kvn>")
target_link_libraries(test_ftdi_headless PRIVATE PkgConfig::PCAP)  # its --record case writes and replays a capture
add_dependencies(test_ftdi_headless dmx2kvn)

# GCC 12 at -O3 (Release) raises false warnings inside the standard library
# here; each is silenced for GCC and its file only:
#  * -Wrestrict in std::string's operator+ (GCC bug 105329; see
#    driver/CMakeLists.txt) where the emulator builds a chip's bus-port
#    location text;
#  * -Warray-bounds and -Wstringop-overread in std::vector::insert at the
#    end of a two-byte vector (known false positives of GCC 12's flow
#    analysis) where the packet test builds a packet.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(ftdi/emulated_bus.cpp PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  set_source_files_properties(ftdi/test_ftdi_packets.cpp PROPERTIES COMPILE_OPTIONS "-Wno-array-bounds;-Wno-stringop-overread")
endif()
# Dongles pulled out, swapped and replaced under an open connection: the
# selection decides which chip is taken, and no other chip is touched.
ftdi_umockdev_test(test_ftdi_swaps SOURCES ftdi/test_ftdi_swaps.cpp ftdi/ftdi_test_support.h)
