// Resolved-instance records from the Avahi libraries' address type, shared
// by the daemon and embedded-stack browsers.

#include "dnssd/dnssd_backend.h"

namespace qm::dnssd {

// Builds a record that owns copies of its strings, so it outlives the resolver's; null ones become
// empty.
FoundService makeFound(int interfaceIndex, const char* name, const char* type,
                       const char* domain, const char* hostName, const AvahiAddress& address,
                       uint16_t port) {
  FoundService f;
  f.name = name ? name : "";
  f.type = type ? type : "";
  f.domain = domain ? domain : "";
  f.hostName = hostName ? hostName : "";
  f.port = port;
  f.interfaceIndex = interfaceIndex;
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, &address);
  f.address = text;
  // The mask keeps the top two bits of byte 1, so fe80 to febf match (fe80::/10).
  const bool linkLocalV6 = address.proto == AVAHI_PROTO_INET6 &&
                           address.data.ipv6.address[0] == 0xfe &&
                           (address.data.ipv6.address[1] & 0xc0) == 0x80;
  // A link-local address needs its interface to be reachable: fe80::1 on interface 2 becomes
  // "fe80::1%2". A negative index (unspecified) adds no scope.
  if (linkLocalV6 && interfaceIndex >= 0) f.address += "%" + std::to_string(interfaceIndex);
  return f;
}

}  // namespace qm::dnssd
