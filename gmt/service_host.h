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
// writer uses). It holds up to three sources, each laid out alike:
//
//   offset  size  what
//        0    16  SERVICE_HOST_MARKER
//       16   513  source 1
//      529   513  source 2
//     1042   513  source 3
//     1555        end
//
// and within a source (ServiceSourceField), counted from its first byte:
//
//        0   254  host: zero-terminated, zero-padded: a DNS name, a dotted
//                 IPv4 address, or an IPv6 address in brackets ("[::1]",
//                 as in a URL: WinHTTP wants the brackets, and sends them in
//                 the Host header and a proxy's request line)
//      254     1  kind: what the DLL asks and how it reads the answer:
//                 0x30 http, the time in the body (POST); 0x31 the same
//                 over https; 0x32 https, the time in the Date header
//                 (HEAD). Any other value is a damaged field or another
//                 version's, and the DLL asks nothing (see read_service_urls)
//      255     2  port, little-endian; 0 stands for the scheme's own
//      257   256  path: zero-terminated, zero-padded, starting with '/'
//
// Source 1's host, kind, port and path lie at 16, 270, 271 and 273, where
// the one-source field had them; the marker and the host have always lain
// there, so a writer that knows only those two still stamps a host
// correctly.
//
// Sources 2 and 3 are further Date sources, asked when source 1 is a Date
// source: the DLL compares the sites' clocks, so that no single one can move
// the answer. An entry of all zeros (kind 0x00) is no source. Anything else
// there, after a body source, or a source 3 without a source 2, is a damaged
// field: the probe never writes one, and the DLL asks nothing.
//
// The kind byte is also the field's version. Before the Date source it was
// a scheme byte, 0 or 1; for the one-source field with a Date source it was
// 0x20-0x22. Its values move with each layout so that a DLL and a probe from
// different releases refuse each other: an older probe reads 0x30-0x32 as a
// damaged field ("come from different versions") and writes nothing; an
// older DLL asks nothing for them, so it can never be left reading a layout
// it does not know; and this probe and DLL read 0, 1 and 0x20-0x22 as
// another version's field in the same way. 0x33 (Date over plain HTTP) is
// no kind: anyone on the path could rewrite such a Date.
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
inline constexpr uint8_t KIND_HTTP_BODY = 0x30;
inline constexpr uint8_t KIND_HTTPS_BODY = 0x31;
inline constexpr uint8_t KIND_HTTPS_DATE = 0x32;
// The kind of an entry that holds no source (sources 2 and 3 only).
inline constexpr uint8_t KIND_NONE = 0x00;

// How many sources the field holds at most.
inline constexpr std::size_t SERVICE_SOURCE_COUNT = 3;

inline constexpr uint16_t HTTP_PORT = 80;
inline constexpr uint16_t HTTPS_PORT = 443;

// The path as built, and the service's path the probe's doctor names.
inline constexpr char SERVICE_PATH[] = "/access/gmt.php";

// One source as it lies in the field. Bytes only, so it has no padding and
// the same layout on every machine.
struct ServiceSourceField {
  char host[SERVICE_HOST_CAPACITY];
  uint8_t kind;
  uint8_t port[2];  // little-endian
  char path[SERVICE_PATH_CAPACITY];
};

// The field as it lies in the file.
struct ServiceUrlField {
  char marker[SERVICE_HOST_MARKER_SIZE];
  ServiceSourceField sources[SERVICE_SOURCE_COUNT];
};

// Where each part of a source lies, counted from the source's first byte.
inline constexpr std::size_t SERVICE_SOURCE_HOST_OFFSET = 0;
inline constexpr std::size_t SERVICE_SOURCE_KIND_OFFSET = SERVICE_HOST_CAPACITY;
inline constexpr std::size_t SERVICE_SOURCE_PORT_OFFSET = SERVICE_SOURCE_KIND_OFFSET + 1;
inline constexpr std::size_t SERVICE_SOURCE_PATH_OFFSET = SERVICE_SOURCE_PORT_OFFSET + 2;
inline constexpr std::size_t SERVICE_SOURCE_SIZE =
    SERVICE_SOURCE_PATH_OFFSET + SERVICE_PATH_CAPACITY;

static_assert(offsetof(ServiceSourceField, host) == SERVICE_SOURCE_HOST_OFFSET);
static_assert(offsetof(ServiceSourceField, kind) == SERVICE_SOURCE_KIND_OFFSET);
static_assert(offsetof(ServiceSourceField, port) == SERVICE_SOURCE_PORT_OFFSET);
static_assert(offsetof(ServiceSourceField, path) == SERVICE_SOURCE_PATH_OFFSET);
static_assert(sizeof(ServiceSourceField) == SERVICE_SOURCE_SIZE);
static_assert(SERVICE_SOURCE_KIND_OFFSET == 254 && SERVICE_SOURCE_PORT_OFFSET == 255 &&
              SERVICE_SOURCE_PATH_OFFSET == 257 && SERVICE_SOURCE_SIZE == 513);

// Where each source lies, and each part of source 1, counted from the
// field's first byte (the marker's).
inline constexpr std::size_t SERVICE_URL_SOURCES_OFFSET = SERVICE_HOST_MARKER_SIZE;
constexpr std::size_t service_source_offset(std::size_t source) {
  return SERVICE_URL_SOURCES_OFFSET + source * SERVICE_SOURCE_SIZE;
}
inline constexpr std::size_t SERVICE_URL_HOST_OFFSET =
    SERVICE_URL_SOURCES_OFFSET + SERVICE_SOURCE_HOST_OFFSET;
inline constexpr std::size_t SERVICE_URL_KIND_OFFSET =
    SERVICE_URL_SOURCES_OFFSET + SERVICE_SOURCE_KIND_OFFSET;
inline constexpr std::size_t SERVICE_URL_PORT_OFFSET =
    SERVICE_URL_SOURCES_OFFSET + SERVICE_SOURCE_PORT_OFFSET;
inline constexpr std::size_t SERVICE_URL_PATH_OFFSET =
    SERVICE_URL_SOURCES_OFFSET + SERVICE_SOURCE_PATH_OFFSET;
inline constexpr std::size_t SERVICE_URL_FIELD_SIZE =
    service_source_offset(SERVICE_SOURCE_COUNT);

static_assert(offsetof(ServiceUrlField, sources) == SERVICE_URL_SOURCES_OFFSET);
static_assert(offsetof(ServiceUrlField, sources[0].host) == SERVICE_URL_HOST_OFFSET);
static_assert(offsetof(ServiceUrlField, sources[0].kind) == SERVICE_URL_KIND_OFFSET);
static_assert(offsetof(ServiceUrlField, sources[0].port) == SERVICE_URL_PORT_OFFSET);
static_assert(offsetof(ServiceUrlField, sources[0].path) == SERVICE_URL_PATH_OFFSET);
static_assert(offsetof(ServiceUrlField, sources[1]) == service_source_offset(1));
static_assert(offsetof(ServiceUrlField, sources[2]) == service_source_offset(2));
static_assert(sizeof(ServiceUrlField) == SERVICE_URL_FIELD_SIZE);
static_assert(SERVICE_URL_HOST_OFFSET == 16 && SERVICE_URL_KIND_OFFSET == 270 &&
              SERVICE_URL_PORT_OFFSET == 271 && SERVICE_URL_PATH_OFFSET == 273 &&
              service_source_offset(1) == 529 && service_source_offset(2) == 1042 &&
              SERVICE_URL_FIELD_SIZE == 1555);

// What GetGmtOffset asks: POST to http(s)://host:port/path for a body
// source; HEAD to https://host:port/path for a Date source.
struct ServiceUrl {
  bool secure = false;  // https
  uint16_t port = 0;
  std::string_view host;  // empty: no service to ask
  std::string_view path;
  bool date = false;  // the time is the response's Date (and Age) header
};

// The URL a source holds. The host is the bytes up to its first zero, at
// most SERVICE_HOST_CAPACITY - 1 of them, and the path likewise: nothing is
// read past the source, terminated or not. An empty path is "/", a port of
// 0 the scheme's own. A kind byte other than the three kinds is a damaged
// field or another version's: read as anything, it could send in plain text
// what was stamped for https, or read a body where a Date was meant, so it
// gives no host at all, and no request is made.
ServiceUrl read_service_url(const ServiceSourceField& source) noexcept;

// The sources a field holds, in the order stamped. count 0: ask nothing.
struct ServiceUrls {
  ServiceUrl source[SERVICE_SOURCE_COUNT];
  uint8_t count = 0;
};

// The sources of a field: source 1 as read_service_url reads it, then
// sources 2 and 3 while they are Date sources after a Date source 1. A
// field that is damaged or another version's (source 1 of no kind or with no
// host; after it, anything but all-zero entries and Date sources with a
// host, in order) gives count 0.
ServiceUrls read_service_urls(const ServiceUrlField& field) noexcept;

// The sources GetGmtOffset asks.
ServiceUrls service_urls() noexcept;

// Source 1 of service_urls(), or no host when it gives none.
ServiceUrl service_url() noexcept;

}  // namespace kestrune
