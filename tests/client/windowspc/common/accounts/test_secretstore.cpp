// The secret-service side of the account store against a private keyring:
// items by store and user id, and what happens once the keyring is locked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KRSecretStore.h"
#include "KRTestSecretService.h"

TEST(SecretStore, ItemsByStoreAndUserThenALockedKeyringTurnsItOff) {
    KRTestSecretService keyring;
    ASSERT_TRUE(keyring.Start(true)) << keyring.Error();
    std::string why;
    ASSERT_TRUE(krsecret::ProbeService(&why)) << why;
    ASSERT_TRUE(krsecret::Available());

    ASSERT_TRUE(krsecret::Store("/s/a.krdb", 1, "Tavren account one", "pw-a1"));
    ASSERT_TRUE(krsecret::Store("/s/b.krdb", 1, "Tavren account one", "pw-b1"));
    ASSERT_TRUE(krsecret::Store("/s/a.krdb", 2, "Tavren account two", "pw-a2"));
    ASSERT_TRUE(krsecret::Store("/s/a.krdb", 1, "Tavren account one", "pw-a1-new"));
    std::string pw;
    EXPECT_TRUE(krsecret::Lookup("/s/a.krdb", 1, &pw));
    EXPECT_EQ("pw-a1-new", pw);
    EXPECT_TRUE(krsecret::Lookup("/s/b.krdb", 1, &pw));
    EXPECT_EQ("pw-b1", pw);
    EXPECT_TRUE(krsecret::Clear("/s/a.krdb", 1));
    EXPECT_FALSE(krsecret::Lookup("/s/a.krdb", 1, &pw));
    EXPECT_TRUE(krsecret::Lookup("/s/a.krdb", 2, &pw));
    EXPECT_EQ("pw-a2", pw);
    EXPECT_TRUE(krsecret::Clear("/s/a.krdb", 9));  // nothing there: nothing left
    EXPECT_TRUE(krsecret::Available());

    // Locked, the keyring would have to ask the user: the probe says no, and
    // a call fails instead of waiting and turns the store off for the run.
    ASSERT_TRUE(keyring.LockDefault());
    EXPECT_FALSE(krsecret::ProbeService(&why));
    EXPECT_EQ("default collection locked", why);
    EXPECT_FALSE(krsecret::Store("/s/a.krdb", 3, "Tavren account three", "pw-a3"));
    EXPECT_FALSE(krsecret::Available());
    EXPECT_FALSE(krsecret::Lookup("/s/a.krdb", 2, &pw));

    keyring.Stop();
    setenv("XDG_RUNTIME_DIR", "/nonexistent-kr-runtime", 1);  // no bus at its usual place either
    EXPECT_FALSE(krsecret::ProbeService(&why));
    EXPECT_EQ("no session bus", why);
}
