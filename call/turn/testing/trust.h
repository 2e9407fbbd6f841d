#pragma once
// Tests only: extra trust anchors for the TURN client's TLS, next to its
// compiled-in roots. Linking this library is the one way to add an anchor;
// the desktop program never links it.
#include <string>

namespace talvir::turn::testing {

// Replaces the extra anchors (PEM, one or more certificates; empty: none).
void set_trust_anchors(std::string pem);

// What the client adds to its roots.
std::string extra_trust_anchors_pem();

}  // namespace talvir::turn::testing
