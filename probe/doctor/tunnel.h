// The doctor's own look at the way to an HTTPS service through a proxy:
// the CONNECT that WinHTTP sends a proxy for an HTTPS URL, sent again by
// the doctor, and the proxy's answer to it. WinHTTP asks for the tunnel
// inside its send step, and under Wine names no refusal of it. A few bytes
// over a socket of the doctor's own (raw_socket.h): it explains, it never
// answers.
#pragma once

#include <string>

#include "probe/doctor/tls_wire.h"
#include "probe/stamp/service_url.h"

namespace kestrune::probe {

TunnelLook look_at_tunnel(const std::string& proxy, const StampedUrl& url);
void show_tunnel(const TunnelLook& t);

// A refused tunnel's one wording, in the tunnel's section and the verdict:
// "refused the tunnel HTTPS needs: it answered CONNECT host:443 with 403
// Forbidden itself, ...".
std::string tunnel_refused_text(const TunnelLook& t);

}  // namespace kestrune::probe
