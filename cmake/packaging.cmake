# Installation and the Debian package.
#
# `cmake --install` puts the programs in bin/, their manual pages (gzip
# compressed, as Debian expects) in share/man/man1 and the reference for
# plug-in and device-app authors, the copyright file (machine-readable,
# naming the statically linked mDNS stack) and the changelog in
# share/doc/quillmarsh-receiver. `cpack`
# (or the `package` target) turns the same tree into one .deb whose Depends
# is computed by dpkg-shlibdeps from the libraries the programs link, so
# installing it on a fresh Debian 12 pulls in exactly the runtime libraries.
#
# Included at the end of the top-level CMakeLists, after every target is
# defined. The device simulator is installed only when it is part of the
# build.

include(GNUInstallDirs)

set(QM_PACKAGE_MAINTAINER "Quillmarsh Developers <dev@quillmarsh.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# The package's changelog must name the version being built.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog qm_changelog_top LIMIT_COUNT 1)
if(NOT qm_changelog_top MATCHES "^quillmarsh-receiver \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with version ${PROJECT_VERSION}")
endif()

# Programs that the package ships, each with its manual page man/<name>.1.
set(qm_installed_programs quillmarsh-receiver)
if(TARGET quillmarsh-device)
  list(APPEND qm_installed_programs quillmarsh-device)
endif()

set(qm_manpages)
foreach(prog IN LISTS qm_installed_programs)
  set(page_src ${CMAKE_SOURCE_DIR}/man/${prog}.1)
  set(page_gz ${CMAKE_BINARY_DIR}/man/${prog}.1.gz)
  # -n leaves out the name and time stamp, so the same page always gives the
  # same bytes.
  add_custom_command(
    OUTPUT ${page_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${page_src} ${page_gz}
    DEPENDS ${page_src}
    COMMENT "Compressing manual page ${prog}.1"
    VERBATIM)
  list(APPEND qm_manpages ${page_gz})
endforeach()
add_custom_target(qm_manpages ALL DEPENDS ${qm_manpages})

# The changelog of a native package, compressed the same reproducible way.
set(qm_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${qm_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/changelog
          ${qm_changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(qm_changelog ALL DEPENDS ${qm_changelog_gz})

# Everything the install rules below need built, and nothing else: lets a
# packaging build skip the tests.
add_custom_target(package-contents DEPENDS ${qm_installed_programs} qm_manpages qm_changelog)

install(TARGETS ${qm_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The compiler's identification notes are of no use in an installed program
# (Debian's own packaging removes them too).
foreach(prog IN LISTS qm_installed_programs)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${prog}\")")
endforeach()
install(FILES ${qm_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
          ${CMAKE_SOURCE_DIR}/docs/overview.md
          ${CMAKE_SOURCE_DIR}/docs/protocol.md
          ${CMAKE_SOURCE_DIR}/docs/received-files.md
          ${CMAKE_SOURCE_DIR}/docs/side-files.md
          ${CMAKE_SOURCE_DIR}/docs/log-lines.md
          ${CMAKE_SOURCE_DIR}/packaging/copyright
          ${qm_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmarsh-receiver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "receives photos and culling decisions from capture devices on the local network")
# The long description under the summary; CPack indents its lines and turns
# empty lines into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quillmarsh-receiver runs beside a photo editor's plug-in. It advertises itself
by DNS-SD as _quillmarsh._tcp, accepts capture devices over TCP and stores the
photos they stream into an output folder under names that never overwrite an
earlier file. Culling decisions, the latest live preview frame, the device's
state and a status document are kept in side files that the plug-in reads;
commands that the plug-in writes into a command file are relayed to the
active device.")
if(TARGET quillmarsh-device)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

quillmarsh-device, also in the package, plays the device side of the protocol
for testing plug-ins and receivers.")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
