// The time service's URL: a constant of the library, kept where a finished
// DLL can be pointed at another service without a compiler.
//
// The DLL carries the URL in one marked field of its read-only data, filled
// by the build (the host from KESTRUNE_SERVICE_HOST; http, port 80 and
// SERVICE_PATH otherwise). `kestrune-probe set-host` finds the field by its
// marker and writes into it, so the code reads the field as data at every
// call: nothing about the URL is known at build time. Which definition of
// service_url() a program gets is the build's choice: the DLL and the tests
// link service_host.cpp (the field); the probe links its own, which follows
// the DLL beside it.
//
// The field, byte by byte (ServiceUrlField; the offsets below are the ones a
// writer uses):
//
//   offset  size  what
//        0    16  SERVICE_HOST_MARKER
//       16   254  host: zero-terminated, zero-padded: a DNS name, a dotted
//                 IPv4 address, or an IPv6 address in brackets ("[::1]",
//                 as in a URL: WinHTTP wants the brackets, and sends them in
//                 the Host header and a proxy's request line)
//      270     1  kind: what the DLL asks and how it reads the answer:
//                 0x20 http, the time in the body (POST); 0x21 the same
//                 over https; 0x22 https, the time in the Date header
//                 (HEAD). Any other value is a damaged field or another
//                 version's, and the DLL asks nothing (see read_service_url)
//      271     2  port, little-endian; 0 stands for the scheme's own
//      273   256  path: zero-terminated, zero-padded, starting with '/'
//
// The marker and the host lie where they always have, so a writer that knows
// only those two still stamps a host correctly; what follows the host was
// appended after them.
//
// The kind byte is also the field's version. Before the Date source it was
// a scheme byte, 0 or 1. Its values moved to 0x2_ so that a DLL and a probe
// from different releases refuse each other: an older probe reads 0x20-0x22
// as a damaged field ("come from different versions") and writes nothing;
// an older DLL asks nothing for them, so it can never be left holding a
// Date source it would read as a body source; and this probe and DLL read 0
// and 1 as another version's field in the same way. 0x23 (Date over plain
// HTTP) is no kind: anyone on the path could rewrite such a Date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune {

// Room for the longest DNS name (253 bytes) and its terminating zero.
inline constexpr std::size_t SERVICE_HOST_CAPACITY = 254;
// Room for a path of 255 bytes and its terminating zero.
inline constexpr std::size_t SERVICE_PATH_CAPACITY = 256;

// Marks the field in the file: sixteen bytes, the terminating zero among
// them, found nowhere else in the DLL.
inline constexpr char SERVICE_HOST_MARKER[] = "\x7fKESTRUNE HOST\x7f";
inline constexpr std::size_t SERVICE_HOST_MARKER_SIZE = sizeof SERVICE_HOST_MARKER;
static_assert(SERVICE_HOST_MARKER_SIZE == 16);

// The kind byte's values (see above).
inline constexpr uint8_t KIND_HTTP_BODY = 0x20;
inline constexpr uint8_t KIND_HTTPS_BODY = 0x21;
inline constexpr uint8_t KIND_HTTPS_DATE = 0x22;

inline constexpr uint16_t HTTP_PORT = 80;
inline constexpr uint16_t HTTPS_PORT = 443;

// The path as built, and the service's path the probe's doctor names.
inline constexpr char SERVICE_PATH[] = "/access/gmt.php";

// The field as it lies in the file. Bytes only, so it has no padding and the
// same layout on every machine.
struct ServiceUrlField {
  char marker[SERVICE_HOST_MARKER_SIZE];
  char host[SERVICE_HOST_CAPACITY];
  uint8_t kind;
  uint8_t port[2];  // little-endian
  char path[SERVICE_PATH_CAPACITY];
};

// Where each part lies, counted from the field's first byte (the marker's).
inline constexpr std::size_t SERVICE_URL_HOST_OFFSET = SERVICE_HOST_MARKER_SIZE;
inline constexpr std::size_t SERVICE_URL_KIND_OFFSET =
    SERVICE_URL_HOST_OFFSET + SERVICE_HOST_CAPACITY;
inline constexpr std::size_t SERVICE_URL_PORT_OFFSET = SERVICE_URL_KIND_OFFSET + 1;
inline constexpr std::size_t SERVICE_URL_PATH_OFFSET = SERVICE_URL_PORT_OFFSET + 2;
inline constexpr std::size_t SERVICE_URL_FIELD_SIZE =
    SERVICE_URL_PATH_OFFSET + SERVICE_PATH_CAPACITY;

static_assert(offsetof(ServiceUrlField, host) == SERVICE_URL_HOST_OFFSET);
static_assert(offsetof(ServiceUrlField, kind) == SERVICE_URL_KIND_OFFSET);
static_assert(offsetof(ServiceUrlField, port) == SERVICE_URL_PORT_OFFSET);
static_assert(offsetof(ServiceUrlField, path) == SERVICE_URL_PATH_OFFSET);
static_assert(sizeof(ServiceUrlField) == SERVICE_URL_FIELD_SIZE);
static_assert(SERVICE_URL_HOST_OFFSET == 16 && SERVICE_URL_KIND_OFFSET == 270 &&
              SERVICE_URL_PORT_OFFSET == 271 && SERVICE_URL_PATH_OFFSET == 273 &&
              SERVICE_URL_FIELD_SIZE == 529);

// What GetGmtOffset asks: POST to http(s)://host:port/path for a body
// source; HEAD to https://host:port/path for a Date source.
struct ServiceUrl {
  bool secure = false;  // https
  uint16_t port = 0;
  std::string_view host;  // empty: no service to ask
  std::string_view path;
  bool date = false;  // the time is the response's Date (and Age) header
};

// The URL a field holds. The host is the bytes up to its first zero, at most
// SERVICE_HOST_CAPACITY - 1 of them, and the path likewise: nothing is read
// past the field, terminated or not. An empty path is "/", a port of 0 the
// scheme's own. A kind byte other than the three kinds is a damaged field
// or another version's: read as anything, it could send in plain text what
// was stamped for https, or read a body where a Date was meant, so it gives
// no host at all, and no request is made.
ServiceUrl read_service_url(const ServiceUrlField& field) noexcept;

// The URL that GetGmtOffset asks.
ServiceUrl service_url() noexcept;

}  // namespace kestrune
