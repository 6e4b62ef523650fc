#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer + UBSan) into
# build-fuzz/ and runs each briefly from its seed corpus in tests/fuzz/:
#  * universe_fuzz: the universe text conversion;
#  * frames_fuzz: FTDI bulk-IN transfers through the packet parser into the
#    receive queue, read the way the receiver reads;
#  * selector_fuzz: the device selector (--device) and the choice of one
#    interface by it.
#  * command_line_fuzz: the command line parser, on any arguments.
#  * web_request_fuzz: the web view's Host header check, its paths and the
#    JSON strings it writes.
#  * pro_fuzz: a Pro widget's byte stream through the message parser into
#    the receive queue, read the way the receiver reads, against a model of
#    which frames must come out.
#  * marked_fuzz: a serial port's PARMRK stream through the marked-stream
#    parser into the receive queue.
#  * holders_fuzz: what is read to tell whether another program holds a
#    device: UUCP lock files, process names, sysfs device numbers.
#  * artnet_fuzz: datagrams on Art-Net's port 6454 through the parser that
#    tells an ArtPoll from everything else, and the reply to a poll.
#  * capture_fuzz: a usbmon capture file through libpcap, the records'
#    decoding, the choice of the DMX interface in it and the replay's
#    parsers into the receive queue.
#   scripts/fuzz.sh [seconds]    (default 12, for the universe and frame fuzzers; the others have their own)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-12}
out=build-fuzz
mkdir -p "$out/corpus" "$out/frames_corpus" "$out/selector_corpus" "$out/command_line_corpus" "$out/pro_corpus" "$out/marked_corpus" "$out/holders_corpus" "$out/artnet_corpus" "$out/capture_corpus" "$out/web_request_corpus"
flags=(-std=c++20 -O1 -g -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

clang++ "${flags[@]}" -Iruntime runtime/str_to_int.cpp tests/fuzz/universe_fuzz.cpp \
  -o "$out/universe_fuzz"
# Qt-free: only the parser and the queue.
clang++ "${flags[@]}" -Wpedantic -Idriver -Idriver/ftdi driver/ftdi/ftdi_packets.cpp driver/frame_queue.cpp \
  tests/fuzz/frames_fuzz.cpp -o "$out/frames_fuzz"
clang++ "${flags[@]}" -Wpedantic -Idriver -Idriver/selection driver/selection/interface_selector.cpp tests/fuzz/selector_fuzz.cpp \
  -o "$out/selector_fuzz"
clang++ "${flags[@]}" -Wpedantic -Iruntime runtime/command_line.cpp runtime/str_to_int.cpp \
  tests/fuzz/command_line_fuzz.cpp -o "$out/command_line_fuzz"
# Qt-free: the parser, the widget's host side and the queue; driver_steps.h
# reads frames the way the receiver does.
clang++ "${flags[@]}" -Wpedantic -Idriver -Idriver/pro -Idriver/selection -Itests/support driver/pro/pro_messages.cpp \
  driver/pro/pro_widget.cpp driver/frame_queue.cpp tests/fuzz/pro_fuzz.cpp -o "$out/pro_fuzz"
clang++ "${flags[@]}" -Wpedantic -Idriver -Idriver/tty driver/tty/marked_stream.cpp driver/frame_queue.cpp \
  tests/fuzz/marked_fuzz.cpp -o "$out/marked_fuzz"
clang++ "${flags[@]}" -Wpedantic -Idriver -Idriver/tty -Idriver/ftdi driver/tty/uucp_lock.cpp driver/device_holders.cpp \
  driver/ftdi/ftdi_sio_port.cpp tests/fuzz/holders_fuzz.cpp -o "$out/holders_fuzz"
# Qt-free and socket-free: the packet layouts alone.
clang++ "${flags[@]}" -Wpedantic -Isrc/outputs src/outputs/artnet_packet.cpp tests/fuzz/artnet_fuzz.cpp -o "$out/artnet_fuzz"
# Qt-free and socket-free: what the web view makes of a request's bytes.
clang++ "${flags[@]}" -Wpedantic -Isrc/web src/web/web_request.cpp src/web/web_render.cpp tests/fuzz/web_request_fuzz.cpp \
  -o "$out/web_request_fuzz"
# Qt-free: libpcap reads the file; the replay's parsers feed the queue.
clang++ "${flags[@]}" -Wpedantic -Idriver -Idriver/capture -Idriver/ftdi -Idriver/pro -Idriver/selection -Itests/support \
  driver/capture/usbmon_record.cpp driver/capture/capture_reader.cpp driver/capture/pcap_library.cpp driver/capture/capture_survey.cpp \
  driver/capture/usb_descriptors.cpp driver/capture/replay_feed.cpp driver/ftdi/ftdi_packets.cpp \
  driver/pro/pro_messages.cpp driver/pro/pro_widget.cpp driver/frame_queue.cpp tests/fuzz/capture_fuzz.cpp \
  $(pkg-config --libs libpcap libusb-1.0) -o "$out/capture_fuzz"

# New inputs go to build-fuzz/corpus and build-fuzz/frames_corpus; the seeds
# in the tree stay as they are.
# Universe texts are short; 64 bytes leave room for long runs of zeros.
"$out/universe_fuzz" -max_total_time="$seconds" -max_len=64 -use_value_profile=1 \
  -dict=tests/fuzz/universe.dict -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" tests/fuzz/universe_corpus

# 512 bytes of operations make a few dozen transfers and reader steps.
"$out/frames_fuzz" -max_total_time="$seconds" -max_len=512 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$out/frames-" "$out/frames_corpus" tests/fuzz/frames_corpus

# Selectors are typed on a command line: 256 bytes are past every limit.
"$out/selector_fuzz" -max_total_time="${SELECTOR_FUZZ_SECONDS:-10}" -max_len=256 -use_value_profile=1 \
  -dict=tests/fuzz/selector.dict -print_final_stats=1 \
  -artifact_prefix="$out/selector-" "$out/selector_corpus" tests/fuzz/selector_corpus
# A few arguments of a few dozen bytes each; NUL bytes separate them. Its
# own time (10 s by default): the parser is small.
"$out/command_line_fuzz" -max_total_time="${COMMAND_LINE_FUZZ_SECONDS:-10}" -max_len=256 -use_value_profile=1 \
  -dict=tests/fuzz/command_line.dict -print_final_stats=1 \
  -artifact_prefix="$out/command-line-" "$out/command_line_corpus" tests/fuzz/command_line_corpus
# A few dozen operations build a stream of up to 4 KiB. Its own time (10 s
# by default).
"$out/pro_fuzz" -max_total_time="${PRO_FUZZ_SECONDS:-10}" -max_len=512 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$out/pro-" "$out/pro_corpus" tests/fuzz/pro_corpus
# Marked streams: 512 bytes hold a few frames' worth of marks. Its own time
# (10 s by default): the parser is small.
"$out/marked_fuzz" -max_total_time="${MARKED_FUZZ_SECONDS:-10}" -max_len=512 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$out/marked-" "$out/marked_corpus" tests/fuzz/marked_corpus
# Lock files, comm files and "dev" attributes are short: 256 bytes are past
# every limit. Its own time (10 s by default): the readers are small.
"$out/holders_fuzz" -max_total_time="${HOLDERS_FUZZ_SECONDS:-10}" -max_len=256 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$out/holders-" "$out/holders_corpus" tests/fuzz/holders_corpus
# Datagrams on port 6454: 1600 bytes reach past the longest packet kept.
# Its own time (10 s by default): the parser is small.
"$out/artnet_fuzz" -max_total_time="${ARTNET_FUZZ_SECONDS:-10}" -max_len=1600 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$out/artnet-" "$out/artnet_corpus" tests/fuzz/artnet_corpus
# Captures: a few records of a few dozen bytes each. Its own time (10 s by
# default).
"$out/capture_fuzz" -max_total_time="${CAPTURE_FUZZ_SECONDS:-10}" -max_len=2048 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$out/capture-" "$out/capture_corpus" tests/fuzz/capture_corpus
# Host headers, paths and names: 256 bytes are past every limit. Its own
# time (10 s by default): the checks are small.
"$out/web_request_fuzz" -max_total_time="${WEB_REQUEST_FUZZ_SECONDS:-10}" -max_len=256 -use_value_profile=1 \
  -print_final_stats=1 -artifact_prefix="$out/web-request-" "$out/web_request_corpus" tests/fuzz/web_request_corpus
