// kestrune-probe's definition of the library's service_url() and
// service_urls(): the probe has
// no field of its own to stamp; it follows the DLL beside it.
#include "gmt/service_host.h"
#include "probe/doctor/service_host.h"

namespace kestrune {
namespace probe {
namespace {

StampedUrl& asked() {
  static StampedUrl url = default_service_url(KESTRUNE_SERVICE_HOST);
  return url;
}

}  // namespace

const char* const BUILT_IN_SERVICE_HOST = KESTRUNE_SERVICE_HOST;
const char* service_host = BUILT_IN_SERVICE_HOST;

const StampedUrl& asked_url() {
  // A host pointed at directly is asked at the built-in scheme, port and path.
  if (asked().host != service_host) asked() = default_service_url(service_host);
  return asked();
}

const char* point_service_at(const StampedUrl& url) {
  asked() = url;
  return service_host = asked().host.c_str();
}

}  // namespace probe

ServiceUrl service_url() noexcept {
  const probe::StampedUrl& url = probe::asked_url();
  return {url.scheme == probe::Scheme::HTTPS, url.port, url.host, url.path, url.date};
}

ServiceUrls service_urls() noexcept {
  ServiceUrls urls;
  urls.source[0] = service_url();
  urls.count = 1;
  return urls;
}

}  // namespace kestrune
