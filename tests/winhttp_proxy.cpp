// Sets or clears the machine's WinHTTP proxy, as `netsh winhttp set proxy`
// and `netsh winhttp reset proxy` do, for the tests of the way the DLL's
// requests take:
//
//   winhttp_proxy set PROXY BYPASS     e.g. set 127.0.0.1:3128 "localhost;<local>"
//   winhttp_proxy reset
//
// Exit status 0 when the setting was written, 1 when WinHTTP refused it,
// 2 for bad arguments.
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::wstring widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  WINHTTP_PROXY_INFO info{};
  std::wstring proxy, bypass;
  if (argc == 4 && std::strcmp(argv[1], "set") == 0) {
    proxy = widen(argv[2]);
    bypass = widen(argv[3]);
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.data();
    info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
  } else if (argc == 2 && std::strcmp(argv[1], "reset") == 0) {
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  } else {
    std::fprintf(stderr, "usage: winhttp_proxy set PROXY BYPASS | reset\n");
    return 2;
  }
  if (!WinHttpSetDefaultProxyConfiguration(&info)) {
    std::printf("refused %lu\n", GetLastError());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
