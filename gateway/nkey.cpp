// An nkey is base32 (RFC 4648, no padding) of a prefix, the key's bytes and
// a CRC-16 (XMODEM, little-endian) of both.  A seed's 32 bytes are an
// Ed25519 seed; the public key is the Ed25519 key pair's public half.
#include <msgkit/gateway/nkey.h>

#include <stdint.h>

#include <vector>

#if MSGKIT_GATEWAY_SODIUM
#include <sodium.h>
#endif

namespace msgkit::gateway {
namespace {

// A character's position is its 5-bit value: 'A' is 0, 'Z' is 25, '2' is 26 and '7' is 31.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The shift puts the value into the top five bits, which base32 turns into the first character.
constexpr uint8_t kPrefixSeed = 18 << 3;  // 'S'
constexpr uint8_t kPrefixUser = 20 << 3;  // 'U'

// Works from the highest bit down with polynomial 0x1021 and a start of 0, so empty data gives 0.
uint16_t Crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Appends to out and refuses characters outside the alphabet, lower case included. Bits left over
// at the end are dropped: 58 characters are 290 bits, so 36 bytes and 2 spare bits.
bool Base32Decode(const std::string& text, std::vector<uint8_t>* out) {
    uint32_t bits = 0;
    int have = 0;
    for (char c : text) {
        const char* at = nullptr;
        for (const char* p = kAlphabet; *p; p++)
            if (*p == c) at = p;
        if (at == nullptr) return false;
        bits = bits << 5 | static_cast<uint32_t>(at - kAlphabet);
        have += 5;
        if (have >= 8) {
            have -= 8;
            out->push_back(static_cast<uint8_t>(bits >> have));
        }
    }
    return true;
}

std::string Base32Encode(const std::vector<uint8_t>& data) {
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    for (uint8_t b : data) {
        bits = bits << 8 | b;
        have += 8;
        while (have >= 5) {
            have -= 5;
            out.push_back(kAlphabet[(bits >> have) & 31]);
        }
    }
    // Leftover bits are filled up with zeros on the right. The 35 bytes of a public key are
    // exactly 56 characters and leave none.
    if (have > 0) out.push_back(kAlphabet[(bits << (5 - have)) & 31]);
    return out;
}

}  // namespace

// The macro must have a value even when libsodium is off, since it is an expression here.
bool CanDerivePublicKeys() { return MSGKIT_GATEWAY_SODIUM != 0; }

bool UserPublicKeyFromSeed(const std::string& seed, std::string* public_key, std::string* error) {
    std::vector<uint8_t> raw;
    // Two prefix bytes, 32 seed bytes, two checksum bytes.
    if (seed.size() != 58 || !Base32Decode(seed, &raw) || raw.size() != 36) {
        *error = "not an nkey seed";
        return false;
    }
    const uint16_t crc = static_cast<uint16_t>(raw[34] | raw[35] << 8);
    if (Crc16(raw.data(), 34) != crc) {
        *error = "the seed's checksum is wrong";
        return false;
    }
    if ((raw[0] & 0xf8) != kPrefixSeed ||
        static_cast<uint8_t>((raw[0] & 7) << 5 | (raw[1] & 0xf8) >> 3) != kPrefixUser) {
        *error = "not a user's seed (SU...)";
        return false;
    }
#if MSGKIT_GATEWAY_SODIUM
    if (sodium_init() < 0) {
        *error = "libsodium does not start";
        return false;
    }
    std::vector<uint8_t> key(1 + crypto_sign_PUBLICKEYBYTES);
    uint8_t secret[crypto_sign_SECRETKEYBYTES];
    key[0] = kPrefixUser;
    crypto_sign_seed_keypair(key.data() + 1, secret, raw.data() + 2);
    sodium_memzero(secret, sizeof secret);
    sodium_memzero(raw.data(), raw.size());
    const uint16_t check = Crc16(key.data(), key.size());
    key.push_back(static_cast<uint8_t>(check));
    key.push_back(static_cast<uint8_t>(check >> 8));
    *public_key = Base32Encode(key);
    return true;
#else
    *error =
        "built without libsodium, which derives the public key: put the public key (U...) in the "
        "file too";
    return false;
#endif
}

}  // namespace msgkit::gateway
