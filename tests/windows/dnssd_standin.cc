// A stand-in for the dns_sd.h service's dnssd.dll, for running the Windows
// receiver under Wine, which has no DNS-SD service at all. It advertises
// nothing itself: a registration succeeds at once (its reply arrives through
// the reference's socket, as the real service's does) and is written, with
// its withdrawal, as one line to the file that QM_DNSSD_STANDIN_LOG names:
//
//   register PORT TYPE TXT NAME    TXT: the TXT record in hex, "-" if empty
//   withdraw NAME
//
// That is how a test learns the receiver's port, and what the Linux-side
// bridge (dnssd_bridge.py) hands to the namespace's mDNS daemon. Browsing
// and resolving answer that the service is not running. Test use only;
// never shipped.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <dns_sd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DNSServiceErrorType kServiceNotRunning = -65563;

struct Registration {
  SOCKET ours = INVALID_SOCKET;    // handed out by DNSServiceRefSockFD
  SOCKET theirs = INVALID_SOCKET;  // writes the byte that makes `ours` readable
  DNSServiceRegisterReply reply = nullptr;
  void* context = nullptr;
  std::string name;
  std::string type;
  bool replied = false;
};

void record(const std::string& line) {
  const char* path = std::getenv("QM_DNSSD_STANDIN_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

// A connected pair of loopback sockets.
bool socketPair(SOCKET* a, SOCKET* b) {
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof at;
  bool ok = listener != INVALID_SOCKET &&
            bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0;
  *a = *b = INVALID_SOCKET;
  if (ok) {
    *b = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = *b != INVALID_SOCKET && connect(*b, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  if (ok) {
    *a = accept(listener, nullptr, nullptr);
    ok = *a != INVALID_SOCKET;
  }
  if (listener != INVALID_SOCKET) closesocket(listener);
  return ok;
}

}  // namespace

extern "C" {

__declspec(dllexport) DNSServiceErrorType DNSSD_API DNSServiceRegister(
    DNSServiceRef* sdRef, DNSServiceFlags, uint32_t, const char* name, const char* regtype,
    const char*, const char*, uint16_t port, uint16_t txtLen, const void* txtRecord,
    DNSServiceRegisterReply callBack, void* context) {
  auto* r = new Registration;
  if (!socketPair(&r->ours, &r->theirs)) {
    delete r;
    return kDNSServiceErr_Unknown;
  }
  r->reply = callBack;
  r->context = context;
  r->name = name ? name : "";
  r->type = regtype ? regtype : "";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&port);  // network order
  std::string txt;
  const auto* t = static_cast<const unsigned char*>(txtRecord);
  for (uint16_t i = 0; t != nullptr && i < txtLen; ++i) {
    static const char kHex[] = "0123456789abcdef";
    txt += kHex[t[i] >> 4];
    txt += kHex[t[i] & 15];
  }
  if (txt.empty()) txt = "-";
  record("register " + std::to_string(p[0] << 8 | p[1]) + " " + r->type + " " + txt + " " +
         r->name);
  send(r->theirs, "!", 1, 0);
  *sdRef = reinterpret_cast<DNSServiceRef>(r);
  return kDNSServiceErr_NoError;
}

__declspec(dllexport) int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return static_cast<int>(reinterpret_cast<Registration*>(sdRef)->ours);
}

__declspec(dllexport) DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
  auto* r = reinterpret_cast<Registration*>(sdRef);
  char byte;
  if (recv(r->ours, &byte, 1, 0) != 1) return kDNSServiceErr_Unknown;
  if (!r->replied && r->reply) {
    r->replied = true;
    r->reply(sdRef, kDNSServiceFlagsAdd, kDNSServiceErr_NoError, r->name.c_str(),
             r->type.c_str(), "local.", r->context);
  }
  return kDNSServiceErr_NoError;
}

__declspec(dllexport) void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  auto* r = reinterpret_cast<Registration*>(sdRef);
  if (r == nullptr) return;
  record("withdraw " + r->name);
  closesocket(r->ours);
  closesocket(r->theirs);
  delete r;
}

__declspec(dllexport) DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef*,
                                                                     DNSServiceFlags, uint32_t,
                                                                     const char*, const char*,
                                                                     DNSServiceBrowseReply,
                                                                     void*) {
  return kServiceNotRunning;
}

__declspec(dllexport) DNSServiceErrorType DNSSD_API DNSServiceResolve(
    DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, const char*, const char*,
    DNSServiceResolveReply, void*) {
  return kServiceNotRunning;
}

__declspec(dllexport) DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(
    DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, uint16_t, uint16_t,
    DNSServiceQueryRecordReply, void*) {
  return kServiceNotRunning;
}

}  // extern "C"
