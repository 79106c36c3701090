// kestrune-probe's definition of the library's service_url() and
// service_urls(): the probe has
// no field of its own to stamp; it follows the DLL it checks (the one beside
// it, or the one named).
#include "gmt/service_host.h"
#include "probe/doctor/service_host.h"

namespace kestrune {
namespace probe {
namespace {

StampedUrl& asked() {
  static StampedUrl url = default_service_url(KESTRUNE_SERVICE_HOST);
  return url;
}

// Sources 2 and 3, when the DLL carries them.
StampedSources& further() {
  static StampedSources sources;
  return sources;
}

bool& first_only() {
  static bool only = false;
  return only;
}

ServiceUrl as_service_url(const StampedUrl& url) {
  return {url.scheme == Scheme::HTTPS, url.port, url.host, url.path, url.date};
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
  return point_service_at(StampedSources{url});
}

const char* point_service_at(const StampedSources& sources) {
  asked() = sources.front();
  further().assign(sources.begin() + 1, sources.end());
  return service_host = asked().host.c_str();
}

void ask_first_only(bool only) { first_only() = only; }

StampedSources asked_sources() {
  StampedSources sources{asked_url()};
  // A host pointed at directly is one source.
  if (asked().host == service_host)
    sources.insert(sources.end(), further().begin(), further().end());
  return sources;
}

}  // namespace probe

ServiceUrl service_url() noexcept { return probe::as_service_url(probe::asked_url()); }

ServiceUrls service_urls() noexcept {
  ServiceUrls urls;
  urls.source[urls.count++] = service_url();
  if (probe::asked().host == probe::service_host && !probe::first_only())
    for (const probe::StampedUrl& url : probe::further())
      urls.source[urls.count++] = probe::as_service_url(url);
  return urls;
}

}  // namespace kestrune
