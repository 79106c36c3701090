// SHA-256 (FIPS 180-4), for the digest that `set-host` prints of the file it
// wrote: the probe needs no crypto library for one hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::probe {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(const void* data, std::size_t size);

// 64 lower-case hex digits, as sha256sum prints them.
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace kestrune::probe
