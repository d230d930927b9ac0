#pragma once
// What makes a version list trusted: an Ed25519 signature over its exact
// bytes, made with the deployment's key and checked against the public key
// that ships in the program folder, and a SHA-256 digest per file in the
// signed list that every downloaded file must match before it is installed.

#include <array>
#include <cstdint>
#include <string>

namespace krupdate {

// The public key in the program folder: 64 hex digits. Neither the install
// nor the updater ever takes it from the server.
extern const char* const kPublicKeyName;  // "KRUpdate.pub"
// The signature is served beside the list under the list's name and this
// ending: 128 hex digits.
extern const char* const kSignatureSuffix;  // ".sig"

using PublicKey = std::array<uint8_t, 32>;
using SecretSeed = std::array<uint8_t, 32>;

// Exactly 2*N hex digits, with blanks and line ends around them only.
bool ParseHexKey(const std::string& text, uint8_t* out, size_t n);
std::string HexText(const uint8_t* data, size_t n);

// False also for the all-zero placeholder: no key, no update.
bool ReadPublicKey(const std::string& path, PublicKey& key);
// True only for a well-formed signature text that verifies `message`.
bool VerifyListSignature(const std::string& message, const std::string& signatureText, const PublicKey& key);

// Signing, for the deployment's tool: a new key pair, and the signature text
// of `message` (empty on failure).
bool MakeKeyPair(SecretSeed& seed, PublicKey& key);
bool PublicKeyOf(const SecretSeed& seed, PublicKey& key);
std::string SignList(const std::string& message, const SecretSeed& seed);

// The lower-case hex SHA-256 of everything readable from `fd` (from its
// start); empty on a read error.
std::string Sha256OfFd(int fd);
std::string Sha256Hex(const std::string& bytes);

// The digest a list value carries as "sha256:" and 64 hex digits (lower-
// cased); empty when it has none.
std::string ValueDigest(const std::string& value);

}  // namespace krupdate
