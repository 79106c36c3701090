// `kestrune-probe set-host`, the part that needs no Windows: where the
// service's field lies in a DLL's bytes, what it holds, and the stamp
// itself (the URL's own rules are service_url.h). The probe reads and writes
// the file around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "probe/stamp/service_url.h"

namespace kestrune::probe {

// What the bytes of a file hold, as far as stamping goes.
enum class ImageStatus {
  OK,             // a DLL for x86 or x64 with exactly one field
  NOT_A_DLL,      // no PE header, or not a DLL for x86 or x64
  TRUNCATED,      // shorter than its own headers, sections or field say
  NO_FIELD,       // a DLL, but not Kestrune's
  SEVERAL_FIELDS,
  BAD_FIELD,      // the field holds no URL as a stamp writes it
};

struct ImageInfo {
  ImageStatus status = ImageStatus::NOT_A_DLL;
  uint16_t machine = 0;      // IMAGE_FILE_MACHINE_I386 or _AMD64
  std::size_t field = 0;     // offset of the field's bytes after the marker
  StampedSources sources;    // the sources stamped now, in order
  StampedUrl url;            // source 1 of them
};

ImageInfo inspect_image(std::string_view image);

// IMAGE_FILE_MACHINE_* of the PE image whose first bytes (its headers at
// least) are `image`, or 0 when they hold no PE header.
uint16_t pe_machine(std::string_view image);

// One sentence on a status other than OK.
const char* image_status_text(ImageStatus status);

// Writes `sources` (as parse_service_url or parse_date_url give them) into
// the field at `field`, and brings the PE checksum up to date when the image
// carries one. The same URLs always give the same bytes. One URL is source 1
// alone.
void stamp_sources(std::string& image, std::size_t field, const StampedSources& sources);
void stamp_url(std::string& image, std::size_t field, const StampedUrl& url);

// The PE checksum of an image (as the Windows image helper computes it),
// its own field counted as zero.
uint32_t pe_checksum(std::string_view image);

}  // namespace kestrune::probe
