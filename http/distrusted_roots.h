#pragma once
// Roots that Mozilla no longer trusts but that packaged root lists of the
// time may still carry; the built-in trust sets leave them out. Each is the
// SHA-256 of the certificate (DER) in lower-case hexadecimal.
#include <string_view>

namespace talvir::http {

inline constexpr std::string_view kDistrustedRootSha256[] = {
    "5a885db19c01d912c5759388938cafbbdf031ab2d48e91ee15589b42971d039c",  // TrustCor ECA-1
    "d40e9c86cd8fe468c1776959f49ea774fa548684b6c406f3909261f4dce2575c",  // TrustCor RootCert CA-1
    "0753e940378c1bd5e3836e395daea5cb839e5046f1bd0eae1951cf10fec7c965",  // TrustCor RootCert CA-2
    "b0bfd52bb0d7d9bd92bf5d4dc13da255c02c542f378365ea893911f55e55f23c",  // E-Tugra Certification Authority
    "873f4685fa7f563625252e6d36bcd7f16fc24951f264e47e1b954f4908cdca13",  // E-Tugra Global Root CA ECC v3
    "ef66b0b10a3cdb9f2e3648c76bd2af18ead2bfe6f117655e28c4060da1a3f4c2",  // E-Tugra Global Root CA RSA v3
};

}  // namespace talvir::http
