# The macOS build: its dependencies (asio, nlohmann-json, utf8proc,
# googletest, pkgconf) come from Homebrew (scripts/setup-macos.sh). Homebrew's
# prefix (/opt/homebrew on Apple silicon, /usr/local on Intel Macs) is added
# to the search path, so the same find calls as on Linux find them there:
# asio.hpp and nlohmann/json.hpp under include/, utf8proc's libutf8proc.pc and
# GoogleTest's GTestConfig.cmake under lib/. DNS-SD is the system's dns_sd.h
# service (the header in the SDK, the functions in libSystem), so the dnssd
# backend is the default and nothing more is linked for it.

if(NOT QM_HOMEBREW_PREFIX)
  find_program(QM_BREW brew)
  if(QM_BREW)
    execute_process(COMMAND ${QM_BREW} --prefix OUTPUT_VARIABLE _qm_brew_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _qm_brew_rc)
    if(_qm_brew_rc EQUAL 0)
      set(QM_HOMEBREW_PREFIX ${_qm_brew_prefix} CACHE PATH "Homebrew's prefix")
    endif()
  endif()
endif()
if(QM_HOMEBREW_PREFIX)
  list(APPEND CMAKE_PREFIX_PATH ${QM_HOMEBREW_PREFIX})
else()
  message(WARNING "Homebrew not found; run scripts/setup-macos.sh or set QM_HOMEBREW_PREFIX")
endif()
