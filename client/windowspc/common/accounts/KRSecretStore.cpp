/*
 * Keeps passwords in the desktop secret service through blocking libsecret calls, each item being
 * found by its store and uid attributes. Store, Lookup and Clear first pass through Available,
 * whose single probe of the service sets g_available for the process. When one of their calls
 * reports an error, Fail logs it and calls Disable, after which all three return false without
 * contacting the service. Once the decision is made, the flag can go from true to false but not
 * back.
 */
#include "KRSecretStore.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "KRLog.h"

namespace krsecret {
namespace {

// The schema name and both attributes identify a stored item, so changing any of them makes items
// saved earlier impossible to find. The entry with a null name ends the attribute list.
const SecretSchema* Schema() {
    static const SecretSchema schema = {"com.pellmark.Tavren.Account",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"uid", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

std::once_flag g_decided;
std::atomic<bool> g_available{false};

// A session bus named in the environment or at its usual place. Without
// one, libsecret would try to launch a bus of its own.
bool HasSessionBus() {
    const char* addr = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr && *addr) return true;
    const char* run = getenv("XDG_RUNTIME_DIR");
    if (!run || *run != '/') return false;
    struct stat st;
    return stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool ProbeService(std::string* whyOut) {
    const char* why = "";
    if (!HasSessionBus()) {
        if (whyOut) *whyOut = "no session bus";
        return false;
    }
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!service) {
        if (whyOut) *whyOut = "no secret service";
        if (err) g_error_free(err);
        return false;
    }
    // This can return null without setting err when no collection has the default alias, so coll
    // and err are tested separately.
    SecretCollection* coll = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, nullptr, &err);
    bool ok = false;
    if (!coll) {
        why = "no default collection";
    } else if (secret_collection_get_locked(coll)) {
        why = "default collection locked";
    } else {
        ok = true;
    }
    if (err) g_error_free(err);
    if (coll) g_object_unref(coll);
    g_object_unref(service);
    if (whyOut) *whyOut = why;
    return ok;
}

namespace {

// Takes ownership of err, which may be null; callers must not use it afterwards.
void Fail(const char* what, GError* err) {
    KRLOG("SecretStore", 6, "%s failed: %s; passwords stay in the account store from now on\n", what,
          err && err->message ? err->message : "unknown");
    if (err) g_error_free(err);
    Disable();
}

}  // namespace

bool Available() {
    // Threads that arrive during the probe wait here, so none reads g_available before it is
    // decided.
    std::call_once(g_decided, [] {
        std::string why;
        const bool ok = ProbeService(&why);
        g_available = ok;
        if (ok)
            KRLOG("SecretStore", 3, "remembered passwords go to the secret service\n");
        else
            KRLOG("SecretStore", 3, "remembered passwords stay in the account store (%s)\n", why.c_str());
    });
    return g_available;
}

void Disable() {
    // Uses up the once flag with an empty step, so a later Available cannot run the probe and
    // switch the store on again. If a probe is running, this waits for it, and the false below
    // overrides its result.
    std::call_once(g_decided, [] {});
    g_available = false;
}

bool Store(const std::string& store, uint32_t uid, const std::string& label, const std::string& password) {
    if (!Available()) return false;
    const std::string id = std::to_string(uid);
    GError* err = nullptr;
    // An item with the same store and uid is replaced. The final nullptr ends the attribute pairs.
    if (!secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                    nullptr, &err, "store", store.c_str(), "uid", id.c_str(), nullptr)) {
        Fail("secret store", err);
        return false;
    }
    return true;
}

bool Lookup(const std::string& store, uint32_t uid, std::string* password) {
    if (!Available()) return false;
    const std::string id = std::to_string(uid);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(Schema(), nullptr, &err, "store", store.c_str(), "uid",
                                            id.c_str(), nullptr);
    if (err) {
        Fail("secret lookup", err);
        return false;
    }
    // No error and no result means that the account has no item: the answer is false, but the
    // store stays on.
    if (!pw) return false;
    if (password) *password = pw;
    secret_password_free(pw);
    return true;
}

bool Clear(const std::string& store, uint32_t uid) {
    if (!Available()) return false;
    const std::string id = std::to_string(uid);
    GError* err = nullptr;
    // The call's own result says whether something was removed; only err counts here, so clearing
    // an absent item returns true.
    secret_password_clear_sync(Schema(), nullptr, &err, "store", store.c_str(), "uid", id.c_str(), nullptr);
    if (err) {
        Fail("secret clear", err);
        return false;
    }
    return true;
}

}  // namespace krsecret
