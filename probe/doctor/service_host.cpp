// kestrune-probe's definition of the library's service_url(): the probe has
// no field of its own to stamp; it follows the DLL beside it.
#include "gmt/service_host.h"
#include "probe/doctor/service_host.h"

namespace kestrune {
namespace probe {

const char* const BUILT_IN_SERVICE_HOST = KESTRUNE_SERVICE_HOST;
const char* service_host = BUILT_IN_SERVICE_HOST;

}  // namespace probe

ServiceUrl service_url() noexcept {
  return {false, HTTP_PORT, probe::service_host, SERVICE_PATH};
}

}  // namespace kestrune
