// runningUnderWine (wine.h): Wine's ntdll alone exports wine_get_version.

#include <windows.h>

#include "testing/wine.h"

namespace qm::testing {

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qm::testing
