/*
 * Checks and makes Ed25519 signatures and computes SHA-256 digests through OpenSSL, with hex text
 * as the outer form of signatures and digests. ReadPublicKey supplies the key with which
 * VerifyListSignature checks a list; ValueDigest takes a file's expected digest out of a list
 * value, to be compared with what Sha256OfFd finds. Digests leave through HexText in lower case,
 * so they compare as plain strings. Failures come back as false or an empty string, so two empty
 * digests must not count as a match.
 */
#include "UpdateTrust.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace krupdate {

const char* const kPublicKeyName = "KRUpdate.pub";
const char* const kSignatureSuffix = ".sig";

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// These deleters let the functions below return from any step without freeing OpenSSL objects by
// hand.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const size_t kSignatureBytes = 64;

}  // namespace

bool ParseHexKey(const std::string& text, uint8_t* out, size_t n) {
    size_t from = 0, to = text.size();
    while (from < to && IsBlank(text[from])) ++from;
    while (to > from && IsBlank(text[to - 1])) --to;
    // The length is checked before any digit is read, so the loop stays inside the text. A wrong
    // digit can leave out partly written, so its bytes count only after true.
    if (to - from != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        const int hi = HexDigit(text[from + 2 * i]);
        const int lo = HexDigit(text[from + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string HexText(const uint8_t* data, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[data[i] >> 4]);
        s.push_back(kDigits[data[i] & 15]);
    }
    return s;
}

bool ReadPublicKey(const std::string& path, PublicKey& key) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[256];
    const size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    // A full buffer means the file has 256 bytes or more; it is refused, since its end may not
    // have been read.
    if (n >= sizeof buf || !ParseHexKey(std::string(buf, n), key.data(), key.size())) return false;
    // The all-zero placeholder a build without a deployment key ships.
    for (uint8_t b : key)
        if (b) return true;
    return false;
}

bool VerifyListSignature(const std::string& message, const std::string& signatureText, const PublicKey& key) {
    uint8_t sig[kSignatureBytes];
    if (!ParseHexKey(signatureText, sig, sizeof sig)) return false;
    Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pk || !ctx) return false;
    // Ed25519 does its own hashing and takes the whole message in one call, so no digest is named
    // here. Results are compared with 1 because OpenSSL may report an error as a negative value.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, sizeof sig, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

bool PublicKeyOf(const SecretSeed& seed, PublicKey& key) {
    Pkey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    // len goes in as the room in key and comes back as the number of bytes written.
    size_t len = key.size();
    return sk && EVP_PKEY_get_raw_public_key(sk.get(), key.data(), &len) == 1 && len == key.size();
}

bool MakeKeyPair(SecretSeed& seed, PublicKey& key) {
    return RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) == 1 && PublicKeyOf(seed, key);
}

std::string SignList(const std::string& message, const SecretSeed& seed) {
    Pkey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!sk || !ctx) return std::string();
    uint8_t sig[kSignatureBytes];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, sk.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sizeof sig)
        return std::string();
    return HexText(sig, sizeof sig);
}

std::string Sha256OfFd(int fd) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::string();
    unsigned char buf[64 * 1024];
    off_t at = 0;
    for (;;) {
        // Reading by offset starts at byte 0 and leaves the descriptor's position alone, so fd
        // must be seekable; a pipe gives an empty result. An empty file is no failure and yields
        // the digest of zero bytes.
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string();
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return std::string();
        at += n;
    }
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != sizeof md) return std::string();
    return HexText(md, sizeof md);
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != sizeof md)
        return std::string();
    return HexText(md, sizeof md);
}

std::string ValueDigest(const std::string& value) {
    static const char kTag[] = "sha256:";
    const size_t at = value.find(kTag);
    if (at == std::string::npos) return std::string();
    const size_t from = at + sizeof kTag - 1;
    // For "12 sha256:" and 64 digits, at is 3 and from is 10, so the value needs at least 74
    // characters. A 65th digit makes the next test refuse the value instead of cutting it.
    if (value.size() < from + 64) return std::string();
    uint8_t md[32];
    // The digits end the value or stand before a blank.
    if (value.size() > from + 64 && !IsBlank(value[from + 64])) return std::string();
    if (!ParseHexKey(value.substr(from, 64), md, sizeof md)) return std::string();
    return HexText(md, sizeof md);
}

}  // namespace krupdate
