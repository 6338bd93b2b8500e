# The Windows cross build (cmake/mingw-w64-x86_64.cmake): its dependencies and
# how its unit tests are registered.
#
# The dependencies all come from Debian: the header-only Asio and
# nlohmann-json of the Linux packages, utf8proc built from Debian's source
# package and GoogleTest from /usr/src/googletest. They are given the target
# names the Linux build finds through pkg-config and FindGTest, so the
# libraries' own CMake files are the same for both builds.

# The header-only libraries are linked into a folder of their own: adding the
# host's /usr/include itself would let Linux's C headers stand in for the
# Windows ones.
set(QM_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(entry asio.hpp asio nlohmann dns_sd.h)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} missing; run scripts/setup-windows.sh")
  endif()
  file(MAKE_DIRECTORY ${QM_HOST_HEADERS})
  file(CREATE_LINK /usr/include/${entry} ${QM_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()
set(ASIO_INCLUDE_DIR ${QM_HOST_HEADERS})
set(NLOHMANN_INCLUDE_DIR ${QM_HOST_HEADERS})
# The dns_sd.h declarations (Debian's libavahi-compat-libdnssd-dev); the
# library behind them, dnssd.dll, is loaded at run time.
set(QM_DNS_SD_INCLUDE_DIR ${QM_HOST_HEADERS} CACHE PATH "dns_sd.h for the Windows build")

# utf8proc: its one C file (which includes the Unicode data), linked
# statically. scripts/setup-windows.sh unpacks the source package into
# build-win/deps.
file(GLOB _qm_utf8proc_dirs ${CMAKE_SOURCE_DIR}/build-win/deps/utf8proc-*)
list(SORT _qm_utf8proc_dirs)
list(POP_BACK _qm_utf8proc_dirs _qm_utf8proc_default)
set(QM_UTF8PROC_SOURCE_DIR "${_qm_utf8proc_default}" CACHE PATH
    "utf8proc source tree from Debian's source package (scripts/setup-windows.sh)")
if(NOT EXISTS "${QM_UTF8PROC_SOURCE_DIR}/utf8proc.c")
  message(FATAL_ERROR "utf8proc source not found; run scripts/setup-windows.sh "
                      "or set QM_UTF8PROC_SOURCE_DIR")
endif()
add_library(qm_utf8proc STATIC ${QM_UTF8PROC_SOURCE_DIR}/utf8proc.c)
target_include_directories(qm_utf8proc SYSTEM PUBLIC ${QM_UTF8PROC_SOURCE_DIR})
target_compile_definitions(qm_utf8proc PUBLIC UTF8PROC_STATIC)
target_compile_options(qm_utf8proc PRIVATE -w)
add_library(PkgConfig::UTF8PROC INTERFACE IMPORTED)
target_link_libraries(PkgConfig::UTF8PROC INTERFACE qm_utf8proc)

# GoogleTest for mingw, from the sources Debian ships (gtest only; it brings
# the GTest::gtest and GTest::gtest_main aliases).
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Unit test sources that cannot run on Windows, each with the reason; none at
# present (the tests' own platform needs, such as symbolic links Wine does not
# make, are skipped inside them with the reason).
set(QM_POSIX_ONLY_TEST_SOURCES)

# qm_test for Windows: the test program from the sources that build here,
# registered as one test that ctest runs through the emulator (Wine). Test
# discovery would run each program at build time, outside the namespace and
# the temporary Wine prefix the runner (scripts/test-windows.sh) provides.
function(qm_windows_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  set(kept)
  set(left_out)
  foreach(source ${T_SOURCES})
    get_filename_component(file ${source} NAME)
    if(file IN_LIST QM_POSIX_ONLY_TEST_SOURCES)
      list(APPEND left_out ${file})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(T_SOURCES ${kept})
  if(left_out)
    message(STATUS "Windows build: ${name} leaves out ${left_out} (POSIX calls)")
  endif()
  if(NOT T_SOURCES)
    message(STATUS "Windows build: ${name} not built")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
