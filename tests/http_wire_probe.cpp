// Calls http_post over the real WinHTTP table for each SCHEME HOST PORT PATH
// LIMIT on its command line (SCHEME http or https, LIMIT "-" for none) and
// prints one line per call:
//   result=R ms=M body=HEX
// The body starts as SENTINEL, so a failure shows whether it was left alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gmt/http_fetch.h"

constexpr char SENTINEL[] = "sentinel";
constexpr int ARGS_PER_CALL = 5;

int main(int argc, char** argv) {
  if (argc < 1 + ARGS_PER_CALL || (argc - 1) % ARGS_PER_CALL != 0) {
    std::fprintf(stderr, "usage: http_wire_probe SCHEME HOST PORT PATH LIMIT...\n");
    return 1;
  }
  for (int i = 1; i + ARGS_PER_CALL - 1 < argc; i += ARGS_PER_CALL) {
    const kestrune::ServiceUrl url = {
        std::strcmp(argv[i], "https") == 0, static_cast<uint16_t>(std::atoi(argv[i + 2])),
        argv[i + 1], argv[i + 3]};
    const std::string limit_text = argv[i + 4];
    const std::size_t limit = limit_text == "-"
                                  ? kestrune::NO_LIMIT
                                  : std::strtoul(limit_text.c_str(), nullptr, 10);
    kestrune::ByteBuffer body;
    if (!body.assign(SENTINEL)) return 2;
    const auto start = std::chrono::steady_clock::now();
    const kestrune::FetchResult r = kestrune::http_post(url, body, limit);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("result=%ld ms=%lld body=", static_cast<long>(r),
                static_cast<long long>(ms));
    for (unsigned char b : body.view()) std::printf("%02x", b);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
