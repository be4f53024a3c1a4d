// NATS nkeys: a user's public key from its seed, so that a file holding
// only the seed (as NATS's tools write it) is enough to log in.
#pragma once

#include <string>

namespace msgkit::gateway {

// True when the gateway was built with libsodium, which derives the key.
bool CanDerivePublicKeys();

// The public key ("U...", 56 characters) of the user seed `seed`
// ("SU...", 58 characters).  False, with `error` set, for a seed that is
// not a user's, whose checksum is wrong, or when built without libsodium.
bool UserPublicKeyFromSeed(const std::string& seed, std::string* public_key, std::string* error);

}  // namespace msgkit::gateway
