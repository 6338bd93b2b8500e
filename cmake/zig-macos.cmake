# Cross-compiles for macOS on Debian with the clang inside the zig compiler,
# which carries macOS's C headers, libc++ and stubs of the system library
# (libSystem, DNS-SD functions included). scripts/build-macos-cross.sh makes
# everything named here and runs:
#
#   cmake -S . -B build-macos/x86_64/build -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#         -DQM_MACOS_ARCH=x86_64 -DQM_MACOS_TOOLS=$PWD/build-macos/tools \
#         -DQM_MACOS_PREFIX=$PWD/build-macos/x86_64/prefix
#
# QM_MACOS_ARCH is x86_64 or aarch64; the two folders are absolute paths
# (CMake's compiler checks run elsewhere). QM_MACOS_TOOLS holds the wrappers
# <arch>-macos-cc, -c++, -ar and -ranlib, each calling zig for that target.
# QM_MACOS_PREFIX is laid out as Homebrew's prefix is on a Mac (include/,
# lib/, lib/pkgconfig, lib/cmake), so the project's own macOS set-up
# (cmake/apple.cmake) finds the dependencies there by the same calls as on
# a Mac: utf8proc and GoogleTest built by the same compiler, links to the
# host's header-only Asio and nlohmann-json, and a dns_sd.h standing in for
# the SDK's. Nothing built this way can run here; it proves compiling and
# linking.

set(CMAKE_SYSTEM_NAME Darwin)
if(QM_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(QM_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "QM_MACOS_ARCH must be x86_64 or aarch64, not \"${QM_MACOS_ARCH}\"")
endif()
foreach(var QM_MACOS_TOOLS QM_MACOS_PREFIX)
  if(NOT IS_ABSOLUTE "${${var}}" OR NOT IS_DIRECTORY "${${var}}")
    message(FATAL_ERROR "${var} (\"${${var}}\") is not an absolute path to a folder; see scripts/build-macos-cross.sh")
  endif()
endforeach()
# The compiler checks that CMake runs in scratch projects see the same values.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_MACOS_ARCH QM_MACOS_TOOLS QM_MACOS_PREFIX)

set(_qm_tool ${QM_MACOS_TOOLS}/${QM_MACOS_ARCH}-macos)
set(CMAKE_C_COMPILER ${_qm_tool}-cc)
set(CMAKE_CXX_COMPILER ${_qm_tool}-c++)
set(CMAKE_AR ${_qm_tool}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_qm_tool}-ranlib CACHE FILEPATH "")

# The prefix stands where Homebrew's would (cmake/apple.cmake adds it to the
# search path); headers, libraries and packages come from it alone, so no
# Linux header or library can stand in for a macOS one. Its include folder is
# searched by every compilation, as the SDK's is on a Mac.
set(QM_HOMEBREW_PREFIX ${QM_MACOS_PREFIX} CACHE PATH "Homebrew's prefix (the cross build's stand-in)")
set(CMAKE_FIND_ROOT_PATH ${QM_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${QM_MACOS_PREFIX}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QM_MACOS_PREFIX}/include)
# pkg-config reads the prefix's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${QM_MACOS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
