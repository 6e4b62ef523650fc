# Debian's hardening flags, as `dpkg-buildflags` gives them with
# hardening=+all: the stack protector, libc calls checked against the size of
# their buffers (_FORTIFY_SOURCE), format string checks, relocations made
# read-only and bound at start (relro, now), and a position-independent
# program. lintian looks for each of them in the package's programs.
#
# Not in the sanitizer builds: AddressSanitizer intercepts the very libc calls
# that FORTIFY replaces with checked ones, and the two disagree.
option(DMX2KVN_HARDENING "Build with Debian's hardening flags (never with a sanitizer)" ON)

# A plain `cmake -B dir` builds the program as it is released: optimised, so
# that _FORTIFY_SOURCE takes effect.
get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT multi_config AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

if(DMX2KVN_HARDENING AND NOT DMX2KVN_SANITIZE)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # The fortified calls need the optimiser: glibc only warns about them at
  # -O0 (a Debug build), and a warning is an error with DMX2KVN_WERROR.
  # Undefined first, since some compilers define it already.
  set(optimised "$<NOT:$<CONFIG:Debug>>")
  add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()
