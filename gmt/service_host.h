// The time service's host name: a constant of the library, kept where a
// finished DLL can be pointed at another service without a compiler.
//
// The DLL carries the name in one marked field of its read-only data, filled
// by the build (KESTRUNE_SERVICE_HOST). `kestrune-probe set-host` finds the
// field by its marker and writes another name into it, so the code reads the
// field as data at every call: nothing about the name is known at build time.
// Which definition of service_host() a program gets is the build's choice:
// the DLL and the tests link service_host.cpp (the field); the probe links
// its own, which it points at the host of the DLL beside it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune {

// Room for the longest DNS name (253 bytes) and its terminating zero.
inline constexpr std::size_t SERVICE_HOST_CAPACITY = 254;

// Marks the field in the file: sixteen bytes, the terminating zero among
// them, found nowhere else in the DLL.
inline constexpr char SERVICE_HOST_MARKER[] = "\x7fKESTRUNE HOST\x7f";
inline constexpr std::size_t SERVICE_HOST_MARKER_SIZE = sizeof SERVICE_HOST_MARKER;
static_assert(SERVICE_HOST_MARKER_SIZE == 16);

// Room for the request's path, '/' first, and its terminating zero.
inline constexpr std::size_t SERVICE_PATH_CAPACITY = 256;

// The scheme byte of the field.
inline constexpr unsigned char SERVICE_SCHEME_HTTP = 0;
inline constexpr unsigned char SERVICE_SCHEME_HTTPS = 1;

// The field as it lies in the file: the marker, then the name, zero-padded,
// then the scheme, the port (little-endian, always given) and the path,
// zero-padded.
struct ServiceHostField {
  char marker[SERVICE_HOST_MARKER_SIZE];
  char host[SERVICE_HOST_CAPACITY];
  unsigned char scheme;
  unsigned char port[2];
  char path[SERVICE_PATH_CAPACITY];
};
static_assert(sizeof(ServiceHostField) ==
              SERVICE_HOST_MARKER_SIZE + SERVICE_HOST_CAPACITY + 3 + SERVICE_PATH_CAPACITY);

// The host that GetGmtOffset asks: the bytes up to the first zero, at most
// SERVICE_HOST_CAPACITY - 1 of them.
std::string_view service_host() noexcept;

}  // namespace kestrune
