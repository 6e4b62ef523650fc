# The Debian package: cpack -G DEB in a build tree makes
# dmx2kvn_<version>_<arch>.deb with everything `cmake --install` puts in
# place, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dmx2kvn)
set(CPACK_PACKAGE_VENDOR "dmx2kvn developers")
set(CPACK_PACKAGE_CONTACT "${DMX2KVN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DMX512 from a USB interface to KVN broadcast datagrams")
set(CPACK_PACKAGE_DESCRIPTION "\
dmx2kvn reads DMX512 from a USB DMX interface (a plain FTDI-chip dongle
on the raw 250000 baud line), shows the 512 slot values live in a window,
and rebroadcasts them about fifty times a second on the local network as
KVN datagrams (UDP to 255.255.255.255, port 3333).

It also runs without a window, as a systemd service per interface. A udev
rule lets the user at the seat, and the group plugdev, open FTDI chips.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")

# Installed under /usr whatever the configured prefix, through DESTDIR: the
# install scripts then see the real prefix (/usr), which the systemd unit
# names the program by.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it needs (Qt 6, libftdi1, libusb-1.0, the C++ runtime) as
# dpkg-shlibdeps finds them in the program, with their versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpcap is loaded only when a capture is read or written
# (driver/capture/pcap_library.h), so dpkg-shlibdeps cannot see it: named
# here, by the package that holds the soname the program loads.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpcap0.8 (>= 1.10)")
# Reload udev's rules and systemd's units after install and removal; stop
# the running bridges on removal and restart them after an upgrade, as
# debhelper's scripts do for a unit (install/debian/).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/install/debian/postinst"
  "${PROJECT_SOURCE_DIR}/install/debian/prerm"
  "${PROJECT_SOURCE_DIR}/install/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
