# DNS-SD library (qm_dnssd): the advertiser and the browser, over the system's
# mDNS daemon (avahi-client) or an embedded mDNS stack (avahi-core).
#
# The two Avahi libraries export one symbol of the same name with different
# signatures (avahi_entry_group_free). The embedded stack is therefore linked
# from a private copy of Debian's static libavahi-core.a, made here in the
# build tree, with that symbol renamed; --exclude-libs keeps the copy's
# symbols out of the dynamic symbol table, so the client library can never
# bind to them.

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
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_common.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_core.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_poll-posix.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_registration.cc)
add_dependencies(qm_dnssd qm_avahi_core_private)
# Headers of avahi-core only; its code comes from the private copy.
target_include_directories(qm_dnssd PRIVATE ${AVAHI_CORE_INCLUDE_DIRS})
target_link_libraries(qm_dnssd
  PUBLIC qm_asio qm_platform
  PRIVATE ${QM_AVAHI_CORE_PRIVATE} PkgConfig::AVAHI_CLIENT PkgConfig::DBUS)
target_link_options(qm_dnssd INTERFACE
  "LINKER:--exclude-libs,libqm_avahi_core_private.a")

qm_test(dnssd_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_test.cc
  LIBS qm_dnssd)

# Browses from the command line; used by the process tests of the browser.
add_executable(dnssd_probe ${CMAKE_CURRENT_SOURCE_DIR}/dnssd_probe.cc)
target_link_libraries(dnssd_probe PRIVATE qm_dnssd)
