#pragma once

#include <string>

namespace quenlith::testing {

// A certificate authority made for one test and a server certificate it issued for "127.0.0.1" and
// "localhost" (P-256 keys, valid from an hour ago for a day). Nothing is written anywhere.
struct TestCertificates {
    std::string authorityPem;   // the CA certificate, to trust
    std::string certificatePem; // the server's certificate
    std::string privateKeyPem;  // the server's key

    static TestCertificates create();
};

} // namespace quenlith::testing
