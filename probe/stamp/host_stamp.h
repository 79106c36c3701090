// `kestrune-probe set-host`, the part that needs no Windows: whether a name
// may be stamped, where the host's field lies in a DLL's bytes, and the
// stamp itself. The probe reads and writes the file around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::probe {

// Why a name cannot be the service host; OK when it can.
enum class HostProblem {
  OK,
  EMPTY,
  TOO_LONG,
  SCHEME,
  PORT,
  PATH,
  SPACE,
  NOT_ASCII,
  BAD_CHARACTER,
  EMPTY_LABEL,
  LABEL_TOO_LONG,
  HYPHEN_AT_EDGE,
  BAD_ADDRESS,
};

// A DNS name (letters, digits and hyphens in dot-separated labels of 1 to 63
// characters, none starting or ending with a hyphen, 253 characters at most)
// or a dotted IPv4 address.
HostProblem check_host(std::string_view host);

// What is wrong, in one sentence with an example of a good name.
const char* host_problem_text(HostProblem problem);

// What the bytes of a file hold, as far as stamping goes.
enum class ImageStatus {
  OK,             // a DLL for x86 or x64 with exactly one field
  NOT_A_DLL,      // no PE header, or not a DLL for x86 or x64
  TRUNCATED,      // shorter than its own headers and sections say
  NO_FIELD,       // a DLL, but not Kestrune's
  SEVERAL_FIELDS,
  BAD_FIELD,      // the field's name is not a zero-terminated host
};

struct ImageInfo {
  ImageStatus status = ImageStatus::NOT_A_DLL;
  uint16_t machine = 0;      // IMAGE_FILE_MACHINE_I386 or _AMD64
  std::size_t field = 0;     // offset of the host's bytes (after the marker)
  std::string host;          // the host stamped now
};

ImageInfo inspect_image(std::string_view image);

// IMAGE_FILE_MACHINE_* of the PE image whose first bytes (its headers at
// least) are `image`, or 0 when they hold no PE header.
uint16_t pe_machine(std::string_view image);

// One sentence on a status other than OK.
const char* image_status_text(ImageStatus status);

// Writes `host` (checked, and at most 253 bytes) into the field at `field`,
// zero-padding the rest, and brings the PE checksum up to date when the
// image carries one. The same host always gives the same bytes.
void stamp_host(std::string& image, std::size_t field, std::string_view host);

// The PE checksum of an image (as the Windows image helper computes it),
// its own field counted as zero.
uint32_t pe_checksum(std::string_view image);

}  // namespace kestrune::probe
