# Captures (driver/capture/): usbmon captures read, replayed and recorded.
#
# The pure step from a capture's records to URB events and the choice of
# the DMX interface in a capture, against hostile records and files.
driver_test(test_capture_records SOURCES capture/test_capture_records.cpp support/capture_files.h)
target_link_libraries(test_capture_records PRIVATE PkgConfig::PCAP)
# Replays through the driver calls: every kind of dongle, purges, timing,
# the end of a capture, @loop, #BUS.ADDR, refused selections.
driver_test(test_capture_replay SOURCES capture/test_capture_replay.cpp support/capture_files.h support/gtest_bytes.h
            LABELS threaded)
target_link_libraries(test_capture_replay PRIVATE PkgConfig::PCAP)
# Round trip against the emulated FT232R (a raw line, a Pro widget):
# recorded while read live, replayed at @fast, the same frames and counts;
# tshark reads each recording (a file, no live capture).
ftdi_umockdev_test(test_capture_round_trip SOURCES capture/test_capture_round_trip.cpp capture/tshark_check.h
                   support/capture_files.h ftdi/ftdi_test_support.h)
target_link_libraries(test_capture_round_trip PRIVATE PkgConfig::PCAP)
# Every capture in tests/captures/ replayed at @fast against its text file.
driver_test(test_captures_folder SOURCES capture/test_captures_folder.cpp support/capture_files.h)
target_link_libraries(test_captures_folder PRIVATE PkgConfig::PCAP)
target_include_directories(test_captures_folder PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/capture)
target_compile_definitions(test_captures_folder PRIVATE DMX2KVN_CAPTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/captures")
# tshark reads every capture in tests/captures/ and decodes its FTDI status
# bytes (files only, no live capture).
add_test(NAME test_captures_tshark COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/capture/tshark_captures.sh
         ${CMAKE_CURRENT_SOURCE_DIR}/captures)
set_tests_properties(test_captures_tshark PROPERTIES TIMEOUT 120)
