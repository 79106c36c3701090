// kestrune-probe's definition of the library's service_host(): the probe has
// no field of its own to stamp; it follows the DLL beside it.
#include "gmt/service_host.h"
#include "probe/doctor/service_host.h"

namespace kestrune {
namespace probe {

const char* const BUILT_IN_SERVICE_HOST = KESTRUNE_SERVICE_HOST;
const char* service_host = BUILT_IN_SERVICE_HOST;

}  // namespace probe

std::string_view service_host() noexcept { return probe::service_host; }

}  // namespace kestrune
