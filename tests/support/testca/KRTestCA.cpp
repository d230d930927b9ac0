/*
 * Builds two certificate authorities and four server certificates in memory with OpenSSL, then
 * writes them as PEM files into one folder. MakeCert fills in and signs each certificate and calls
 * AddExt for its extensions. Make touches the disk and sets the path fields once all keys and
 * certificates exist. The unique_ptr aliases free the OpenSSL objects on each way out.
 */
#include "KRTestCA.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key NewKey() {
    // EVP_EC_gen gives null on failure, which Make checks for all three keys before it uses them.
    return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The key identifier extensions are worked out from these two certificates, so the subject's
    // public key must be set before this runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy at the end of the list (-1), so the extension is freed here
    // whether or not it was added.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `cn`, signed by `issuerKey` (and named by
// `issuer`, none: self-signed), valid from `fromSec` to `toSec` around now.
Cert MakeCert(EVP_PKEY* key, const char* cn, const char* san, bool isCa, X509* issuer, EVP_PKEY* issuerKey,
              long fromSec, long toSec, long serial) {
    Cert c(X509_new(), &X509_free);
    if (!c) return c;
    // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Both limits are offsets in seconds from the current time; -86400 is this time yesterday.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), fromSec);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), toSec);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tavren tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // Without an issuer the certificate is its own, so its subject name must be complete before it
    // is copied as the issuer name.
    X509* iss = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
    // The authority identifier is read from the issuer's subject key identifier. For a self-signed
    // certificate that is the extension added just before it, so the order matters.
    bool ok = AddExt(c.get(), iss, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE") &&
              AddExt(c.get(), iss, NID_subject_key_identifier, "hash") &&
              AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
    if (isCa) ok = ok && AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (san) ok = ok && AddExt(c.get(), iss, NID_subject_alt_name, san);
    // The signature covers every field above and so comes last. X509_sign returns the signature's
    // size, 0 on failure.
    if (!ok || X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) c.reset();
    return c;
}

bool WriteCert(const std::string& path, X509* c) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = PEM_write_X509(f, c) == 1;
    // fclose stands first so that the file is closed even after a failed write; an error while
    // flushing also counts as failure.
    return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* k) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    const bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

bool KRTestCA::Make(const std::string& dir) {
    const long day = 86400;
    Key caKey = NewKey();
    Key otherCaKey = NewKey();
    Key key = NewKey();
    if (!caKey || !otherCaKey || !key) return false;
    Cert ca = MakeCert(caKey.get(), "Tavren test CA", nullptr, true, nullptr, nullptr, -day, 30 * day, 1);
    Cert otherCa =
        MakeCert(otherCaKey.get(), "Tavren other CA", nullptr, true, nullptr, nullptr, -day, 30 * day, 2);
    // A null `ca` passed on as issuer would make MakeCert name the certificate as its own issuer,
    // so both are checked first.
    if (!ca || !otherCa) return false;
    const char* san = "IP:127.0.0.1,DNS:localhost";
    Cert server = MakeCert(key.get(), "localhost", san, false, ca.get(), caKey.get(), -day, 30 * day, 3);
    // Valid from 30 days ago until 2 days ago: correct in name and signature, wrong only in time.
    Cert expired =
        MakeCert(key.get(), "localhost", san, false, ca.get(), caKey.get(), -30 * day, -2 * day, 4);
    Cert other = MakeCert(key.get(), "other.invalid", "DNS:other.invalid", false, ca.get(), caKey.get(), -day,
                          30 * day, 5);
    Cert self = MakeCert(key.get(), "localhost", san, false, nullptr, nullptr, -day, 30 * day, 6);
    if (!server || !expired || !other || !self) return false;

    caFile = dir + "/ca.pem";
    otherCaFile = dir + "/other-ca.pem";
    serverCert = dir + "/server.pem";
    expiredCert = dir + "/expired.pem";
    otherNameCert = dir + "/other-name.pem";
    selfSignedCert = dir + "/self-signed.pem";
    // One key serves every server certificate.
    serverKey = expiredKey = otherNameKey = selfSignedKey = dir + "/server-key.pem";
    return WriteCert(caFile, ca.get()) && WriteCert(otherCaFile, otherCa.get()) &&
           WriteCert(serverCert, server.get()) && WriteCert(expiredCert, expired.get()) &&
           WriteCert(otherNameCert, other.get()) && WriteCert(selfSignedCert, self.get()) &&
           WriteKey(serverKey, key.get());
}
