// Tests of the instance-name rules every DNS-SD backend publishes by; built
// with every backend.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "dnssd/dnssd_publisher.h"

namespace qm::dnssd {
namespace {

struct Case {
  std::string in, want;
};

template <size_t N>
void expectNormalised(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(normaliseServiceName(c.in, "host"), c.want) << c.in;
}

TEST(NormaliseServiceName, FitsOneLabelAtCharacterBoundaries) {
  const std::string a62(62, 'a');
  const Case cases[] = {
      {"Studio Mac", "Studio Mac"},
      {"", "host"},                                     // empty: the host name
      {std::string(63, 'x'), std::string(63, 'x')},     // exactly one label
      {std::string(64, 'x'), std::string(63, 'x')},
      {a62 + "\xc3\xa9", a62},                          // é would end at byte 64
      {std::string(61, 'a') + "e\xcc\x81z", std::string(61, 'a')},  // e + accent stay together
      {"bad\xff" "name", "bad\xef\xbf\xbdname"},        // ill-formed byte
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},         // truncated sequence
  };
  expectNormalised(cases);
}

TEST(NormaliseServiceName, ControlCharactersBecomeSpaces) {
  const std::string a62(62, 'a');
  const Case cases[] = {
      {"Studio\tMac", "Studio Mac"},
      {"a\nb\rc\x1b", "a b c "},                        // C0
      {"\x7f" "x\xc2\x85y\xc2\x9f", " x y "},           // DEL, C1 (NEL, U+009F)
      {"\t", " "},
      {a62 + "\xc2\x85z", a62 + " "},                   // replaced before the cut
      {"\xc3\x85land \xc2\xa0\xe2\x80\x8d", "\xc3\x85land \xc2\xa0\xe2\x80\x8d"},  // Å, NBSP, ZWJ stay
      {"tab\x80\t", "tab\xef\xbf\xbd "},                // ill-formed byte and a tab
  };
  expectNormalised(cases);
}

}  // namespace
}  // namespace qm::dnssd
