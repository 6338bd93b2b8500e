// Whether the test runs under Wine, for the few Windows behaviours Wine does
// not have (a test that needs one is skipped there, with the reason).

#ifndef QM_TESTING_WINE_H_
#define QM_TESTING_WINE_H_

namespace qm::testing {

#if defined(_WIN32)
bool runningUnderWine();
#else
inline bool runningUnderWine() { return false; }
#endif

}  // namespace qm::testing

#endif  // QM_TESTING_WINE_H_
