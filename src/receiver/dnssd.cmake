# DNS-SD library (qm_dnssd): the advertiser and the browser, over one of two
# backends chosen by QM_DNSSD_BACKEND:
#   avahi  the system's mDNS daemon (avahi-client), or an embedded mDNS stack
#          (avahi-core) where no daemon answers; Linux's default.
#   dnssd  the system's dns_sd.h service: macOS's own, Windows' with the
#          common mDNS service, and on Linux the compatibility library over
#          the daemon (libavahi-compat-libdnssd-dev), there for its tests.
#
# The dns_sd.h backend's logic (qm_dnssd_sd) is built whenever the header is
# there, so its unit tests run in every build.
#
# Avahi: the two Avahi libraries export one symbol of the same name with different
# signatures (avahi_entry_group_free). The embedded stack is therefore linked
# from a private copy of Debian's static libavahi-core.a, made here in the
# build tree, with that symbol renamed; --exclude-libs keeps the copy's
# symbols out of the dynamic symbol table, so the client library can never
# bind to them.

if(APPLE OR WIN32)
  set(QM_DNSSD_DEFAULT dnssd)
else()
  set(QM_DNSSD_DEFAULT avahi)
endif()
set(QM_DNSSD_BACKEND ${QM_DNSSD_DEFAULT} CACHE STRING "DNS-SD backend: avahi or dnssd")
set_property(CACHE QM_DNSSD_BACKEND PROPERTY STRINGS avahi dnssd)

add_library(qm_dnssd_common STATIC ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_common.cc)
target_link_libraries(qm_dnssd_common PUBLIC qm_platform)

if(QM_DNSSD_BACKEND STREQUAL "dnssd")
  find_path(QM_DNS_SD_INCLUDE_DIR dns_sd.h REQUIRED)
else()
  find_path(QM_DNS_SD_INCLUDE_DIR dns_sd.h)
endif()
if(QM_DNS_SD_INCLUDE_DIR)
  if(WIN32)
    set(_qm_sd_watch dnssd_sd_watch-win32.cc)
  else()
    set(_qm_sd_watch dnssd_sd_watch-posix.cc)
  endif()
  add_library(qm_dnssd_sd STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_sd.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/${_qm_sd_watch})
  target_include_directories(qm_dnssd_sd PUBLIC ${QM_DNS_SD_INCLUDE_DIR})
  target_link_libraries(qm_dnssd_sd PUBLIC qm_asio qm_dnssd_common)
  if(APPLE)
    target_compile_definitions(qm_dnssd_sd PRIVATE QM_DNSSD_SERVICE_NAME="mDNSResponder")
  elseif(WIN32)
    target_compile_definitions(qm_dnssd_sd PRIVATE QM_DNSSD_SERVICE_NAME="the Bonjour service")
  else()
    target_compile_definitions(qm_dnssd_sd PRIVATE QM_DNSSD_SERVICE_NAME="avahi-daemon")
  endif()
  qm_test(dnssd_sd_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_sd_test.cc
    LIBS qm_dnssd_sd)
endif()

if(QM_DNSSD_BACKEND STREQUAL "dnssd")
  # On Windows both services are looked up at run time: Windows' own DNS-SD
  # API first, else the dns_sd.h service's dnssd.dll.
  if(WIN32)
    set(_qm_sd_system dnssd_sd_api-win32.cc dnssd_choice-win32.cc)
  else()
    set(_qm_sd_system dnssd_sd_api.cc dnssd_sd_choice.cc)
  endif()
  list(TRANSFORM _qm_sd_system PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(qm_dnssd STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_resolve.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_sd_advertiser.cc
    ${_qm_sd_system})
  target_link_libraries(qm_dnssd PUBLIC qm_asio qm_platform qm_dnssd_sd)
  if(NOT APPLE AND NOT WIN32)  # on macOS the API is part of the system library
    find_library(QM_DNS_SD_LIBRARY NAMES dns_sd dnssd REQUIRED)
    target_link_libraries(qm_dnssd PRIVATE ${QM_DNS_SD_LIBRARY})
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_compile_definitions(qm_dnssd PRIVATE QM_DNSSD_COMPAT_LIBRARY)
  endif()
  # Browses from the command line; used by the process tests of the browser.
  add_executable(dnssd_probe ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_probe.cc)
  target_link_libraries(dnssd_probe PRIVATE qm_dnssd)
  return()
endif()

pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(AVAHI_CORE REQUIRED IMPORTED_TARGET avahi-core)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
find_library(QM_AVAHI_CORE_STATIC NAMES libavahi-core.a REQUIRED)
find_program(QM_OBJCOPY NAMES objcopy REQUIRED)

set(QM_AVAHI_CORE_PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/libqm_avahi_core_private.a)
add_custom_command(
  OUTPUT ${QM_AVAHI_CORE_PRIVATE}
  COMMAND ${QM_OBJCOPY}
          --redefine-sym avahi_entry_group_free=qm_private_core_entry_group_free
          ${QM_AVAHI_CORE_STATIC} ${QM_AVAHI_CORE_PRIVATE}
  DEPENDS ${QM_AVAHI_CORE_STATIC}
  COMMENT "Private copy of the embedded mDNS stack")
add_custom_target(qm_avahi_core_private DEPENDS ${QM_AVAHI_CORE_PRIVATE})

add_library(qm_dnssd STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_advertiser.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_browse.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_client.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_found-avahi.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_core.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_poll-posix.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_registration.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_resolve.cc)
add_dependencies(qm_dnssd qm_avahi_core_private)
# Headers of avahi-core only; its code comes from the private copy.
target_include_directories(qm_dnssd PRIVATE ${AVAHI_CORE_INCLUDE_DIRS})
target_link_libraries(qm_dnssd
  PUBLIC qm_asio qm_platform qm_dnssd_common
  PRIVATE ${QM_AVAHI_CORE_PRIVATE} PkgConfig::AVAHI_CLIENT PkgConfig::DBUS)
target_link_options(qm_dnssd INTERFACE
  "LINKER:--exclude-libs,libqm_avahi_core_private.a")

qm_test(dnssd_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_test.cc
  LIBS qm_dnssd)

# Browses from the command line; used by the process tests of the browser.
add_executable(dnssd_probe ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_probe.cc)
target_link_libraries(dnssd_probe PRIVATE qm_dnssd)
