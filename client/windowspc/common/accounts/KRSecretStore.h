#pragma once
// Remembered passwords in the desktop secret store (the Secret Service,
// through libsecret): one item per account, found by the account store's
// path and the user id.
//
// Whether a secret service is usable is decided once per process: there
// must be a session bus, the service must answer and its default
// collection must be unlocked (a locked one would have to ask the user,
// which a program without a desktop cannot). A call that fails later turns
// the store off for the rest of the run, so the caller falls back to its
// key file without asking the service again.

#include <cstdint>
#include <string>

namespace krsecret {

// Asks the service now, without deciding anything: true when it could be
// used; otherwise `why` (when given) says what is missing.
bool ProbeService(std::string* why);

// Decides on first use (and logs the choice); then answers at once.
bool Available();
// Turns the store off for the rest of the run.
void Disable();

// False when the service refused or failed (the store is then off).
bool Store(const std::string& store, uint32_t uid, const std::string& label, const std::string& password);
// True with the password when an item exists; false when none exists or
// the call failed (the store is then off).
bool Lookup(const std::string& store, uint32_t uid, std::string* password);
// Removes the item; true when none is left.
bool Clear(const std::string& store, uint32_t uid);

}  // namespace krsecret
