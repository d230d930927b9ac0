#pragma once
// A certificate authority made at test time in a folder: the CA, and signed
// by it a server certificate for 127.0.0.1 and "localhost", an expired one,
// one for another name; beside them a self-signed certificate. Every file is
// PEM; the keys are new for each run and never leave the folder.

#include <string>

struct KRTestCA {
    std::string caFile;  // the CA certificate (to trust)
    std::string serverCert, serverKey;
    std::string expiredCert, expiredKey;
    std::string otherNameCert, otherNameKey;
    std::string selfSignedCert, selfSignedKey;
    std::string otherCaFile;  // a second CA that signed none of the above

    // Writes everything into `dir`; false on any failure.
    bool Make(const std::string& dir);
};
