// The service that the library's code built into kestrune-probe asks
// (doctor). It starts as the host the probe was built with, over http on port
// 80 at /access/gmt.php; the doctor points it at the URL stamped in the
// Kestrune.dll beside the probe, since that is the one a terminal's
// GetGmtOffset asks.
#pragma once

#include "probe/stamp/service_url.h"

namespace kestrune::probe {

// The probe's own build-time host.
extern const char* const BUILT_IN_SERVICE_HOST;

// The host asked; never null, at most 253 bytes.
extern const char* service_host;

// The whole URL asked: its host is service_host. The library's
// service_url() is answered from it.
const StampedUrl& asked_url();

// Points the probe's library code at `url`, the URL of a DLL's field, or at
// all the sources of one, and returns the host of the first (which is
// service_host from then on).
const char* point_service_at(const StampedUrl& url);
const char* point_service_at(const StampedSources& sources);

// Every source asked, in order: asked_url() first. The library's
// service_urls() is answered from them.
StampedSources asked_sources();

// Whether the library's code asks source 1 alone: the doctor records one
// exchange step by step, and asks every source apart.
void ask_first_only(bool only);

}  // namespace kestrune::probe
