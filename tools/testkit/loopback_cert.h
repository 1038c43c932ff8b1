#pragma once
// A self-signed certificate for 127.0.0.1 (and localhost), made fresh for a local test service.
#include <string>

namespace tavilo::testkit {

struct LoopbackCertificate {
    std::string cert_pem;  // also the file a client trusts
    std::string key_pem;
};

// An EC P-256 key and a certificate valid for a day, subjectAltName IP:127.0.0.1, DNS:localhost.
LoopbackCertificate make_loopback_certificate();

}  // namespace tavilo::testkit
