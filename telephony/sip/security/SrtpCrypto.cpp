#include "SrtpCrypto.h"

// OpenSSL 3 keeps SHA1_* (deprecated): a SHA_CTX is plain memory, copied
// for the price of its bytes, where copying an EVP digest or MAC context
// allocates. HMAC-SHA1 on every packet in and out is most of SRTP's cost.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace TarvikSip {

namespace {

constexpr int AesKeyBytes = SRTP_AES_128_KEY_LEN;
constexpr int SaltBytes = SRTP_SALT_LEN;
constexpr int BlockBytes = 16;
constexpr int BlocksAtOnce = 16;
constexpr int Sha1Bytes = SHA_DIGEST_LENGTH;
constexpr int Sha1BlockBytes = SHA_CBLOCK;

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

using Block = std::array<uint8_t, BlockBytes>;

// ---- AES counter mode (RFC 3711 4.1.1) -----------------------------------

// The first counter of a packet is the session salt XOR the IV libsrtp2
// gives, which holds the SSRC and the packet index; each block adds one. The
// key stream is AES of the counters, made several blocks at once in ECB mode
// so that no packet sets up a context anew.
struct AesCounterMode
{
    srtp_cipher_t cipher{};
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context{EVP_CIPHER_CTX_new()};
    Block salt{};
    Block counter{}; // of the next block of key stream
    Block keyStream{}; // the last block made, of which used bytes are spent
    int used = BlockBytes;

    ~AesCounterMode()
    {
        OPENSSL_cleanse(salt.data(), salt.size());
        OPENSSL_cleanse(keyStream.data(), keyStream.size());
    }
};

extern const srtp_cipher_type_t AesCounterModeType;

void increment(Block &counter)
{
    for (int i = BlockBytes - 1; i >= 0 && ++counter[i] == 0; --i) { }
}

// Eight bytes at a time: most of a packet's cost outside AES itself.
void xorInto(uint8_t *buffer, const uint8_t *keyStream, long length)
{
    long i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t data;
        uint64_t key;
        std::memcpy(&data, buffer + i, 8);
        std::memcpy(&key, keyStream + i, 8);
        data ^= key;
        std::memcpy(buffer + i, &data, 8);
    }
    for (; i < length; ++i)
        buffer[i] ^= keyStream[i];
}

srtp_err_status_t allocateAes(srtp_cipher_pointer_t *cipher, int keyLength, int)
{
    if (keyLength != AesKeyBytes + SaltBytes)
        return srtp_err_status_bad_param;
    auto *mode = new (std::nothrow) AesCounterMode;
    if (!mode || !mode->context) {
        delete mode;
        return srtp_err_status_alloc_fail;
    }
    mode->cipher = {&AesCounterModeType, mode, keyLength, SRTP_AES_ICM_128};
    *cipher = &mode->cipher;
    return srtp_err_status_ok;
}

srtp_err_status_t freeAes(srtp_cipher_pointer_t cipher)
{
    delete static_cast<AesCounterMode *>(cipher->state);
    return srtp_err_status_ok;
}

// key: the AES key, then the salt.
srtp_err_status_t keyAes(void *state, const uint8_t *key)
{
    auto *mode = static_cast<AesCounterMode *>(state);
    mode->salt.fill(0);
    std::copy(key + AesKeyBytes, key + AesKeyBytes + SaltBytes, mode->salt.begin());
    if (EVP_EncryptInit_ex(mode->context.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(mode->context.get(), 0) != 1)
        return srtp_err_status_init_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t startAes(void *state, uint8_t *iv, srtp_cipher_direction_t)
{
    auto *mode = static_cast<AesCounterMode *>(state);
    for (int i = 0; i < BlockBytes; ++i)
        mode->counter[i] = mode->salt[i] ^ iv[i];
    mode->used = BlockBytes;
    return srtp_err_status_ok;
}

// The key stream of the next blocks; the counter moves past them.
bool nextKeyStream(AesCounterMode &mode, uint8_t *keyStream, int blocks)
{
    std::array<uint8_t, BlockBytes * BlocksAtOnce> counters;
    for (int block = 0; block < blocks; ++block) {
        std::copy(mode.counter.begin(), mode.counter.end(), counters.begin() + block * BlockBytes);
        increment(mode.counter);
    }
    int written = 0;
    return EVP_EncryptUpdate(mode.context.get(), keyStream, &written, counters.data(), blocks * BlockBytes) == 1 &&
        written == blocks * BlockBytes;
}

// Counter mode encrypts and decrypts alike, in place.
srtp_err_status_t runAes(void *state, uint8_t *buffer, unsigned int *length)
{
    auto *mode = static_cast<AesCounterMode *>(state);
    uint8_t *const end = buffer + *length;
    while (buffer < end && mode->used < BlockBytes)
        *buffer++ ^= mode->keyStream[mode->used++];
    std::array<uint8_t, BlockBytes * BlocksAtOnce> keyStream;
    while (buffer < end) {
        const long left = end - buffer;
        const int blocks = static_cast<int>(std::min<long>((left + BlockBytes - 1) / BlockBytes, BlocksAtOnce));
        if (!nextKeyStream(*mode, keyStream.data(), blocks))
            return srtp_err_status_cipher_fail;
        const long taken = std::min<long>(left, blocks * BlockBytes);
        xorInto(buffer, keyStream.data(), taken);
        buffer += taken;
        // What the last block leaves goes to the next call.
        const int lastBlock = (blocks - 1) * BlockBytes;
        std::copy(keyStream.begin() + lastBlock, keyStream.begin() + lastBlock + BlockBytes, mode->keyStream.begin());
        mode->used = static_cast<int>(taken - lastBlock);
    }
    return srtp_err_status_ok;
}

// RFC 3711 B.2: the key stream of the first two blocks.
const uint8_t AesTestKey[AesKeyBytes + SaltBytes] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                                     0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                                     0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
uint8_t aesTestIndex[BlockBytes] = {};
const uint8_t AesTestPlain[32] = {};
const uint8_t AesTestKeyStream[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                      0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                      0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const srtp_cipher_test_case_t AesTest{sizeof AesTestKey,
                                      AesTestKey,
                                      aesTestIndex,
                                      sizeof AesTestPlain,
                                      AesTestPlain,
                                      sizeof AesTestKeyStream,
                                      AesTestKeyStream,
                                      0,
                                      nullptr,
                                      0,
                                      nullptr};

const srtp_cipher_type_t AesCounterModeType{
    allocateAes, freeAes,         keyAes, nullptr, runAes, runAes, startAes, nullptr, "AES-128 counter mode (OpenSSL)",
    &AesTest,    SRTP_AES_ICM_128};

// ---- HMAC-SHA1 (RFC 2104) -------------------------------------------------

// The inner and outer hashes start from the key's pads, hashed once when the
// key is set; every packet starts from copies of them.
struct HmacSha1
{
    srtp_auth_t auth{};
    SHA_CTX inner{};
    SHA_CTX outer{};
    SHA_CTX running{};

    ~HmacSha1()
    {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
        OPENSSL_cleanse(&running, sizeof running);
    }
};

extern const srtp_auth_type_t HmacSha1Type;

srtp_err_status_t allocateHmac(srtp_auth_pointer_t *auth, int keyLength, int tagLength)
{
    if (keyLength > Sha1BlockBytes || tagLength > Sha1Bytes)
        return srtp_err_status_bad_param;
    auto *mac = new (std::nothrow) HmacSha1;
    if (!mac)
        return srtp_err_status_alloc_fail;
    mac->auth = {&HmacSha1Type, mac, tagLength, keyLength, 0};
    *auth = &mac->auth;
    return srtp_err_status_ok;
}

srtp_err_status_t freeHmac(srtp_auth_pointer_t auth)
{
    delete static_cast<HmacSha1 *>(auth->state);
    return srtp_err_status_ok;
}

bool startFromPad(SHA_CTX &hash, const uint8_t *key, int keyLength, uint8_t fill)
{
    std::array<uint8_t, Sha1BlockBytes> pad;
    pad.fill(fill);
    for (int i = 0; i < keyLength; ++i)
        pad[i] ^= key[i];
    const bool done = SHA1_Init(&hash) == 1 && SHA1_Update(&hash, pad.data(), pad.size()) == 1;
    OPENSSL_cleanse(pad.data(), pad.size());
    return done;
}

srtp_err_status_t keyHmac(void *state, const uint8_t *key, int keyLength)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    if (keyLength > Sha1BlockBytes || !startFromPad(mac->inner, key, keyLength, 0x36) ||
        !startFromPad(mac->outer, key, keyLength, 0x5c))
        return srtp_err_status_init_fail;
    mac->running = mac->inner;
    return srtp_err_status_ok;
}

srtp_err_status_t startHmac(void *state)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    mac->running = mac->inner;
    return srtp_err_status_ok;
}

srtp_err_status_t addToHmac(void *state, const uint8_t *message, int length)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    return SHA1_Update(&mac->running, message, static_cast<size_t>(length)) == 1 ? srtp_err_status_ok
                                                                                 : srtp_err_status_auth_fail;
}

srtp_err_status_t finishHmac(void *state, const uint8_t *message, int length, int tagLength, uint8_t *tag)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    std::array<uint8_t, Sha1Bytes> digest;
    SHA_CTX outer = mac->outer;
    const bool done = tagLength <= Sha1Bytes && addToHmac(state, message, length) == srtp_err_status_ok &&
        SHA1_Final(digest.data(), &mac->running) == 1 && SHA1_Update(&outer, digest.data(), digest.size()) == 1 &&
        SHA1_Final(digest.data(), &outer) == 1;
    if (done)
        std::copy(digest.begin(), digest.begin() + tagLength, tag);
    OPENSSL_cleanse(&outer, sizeof outer);
    return done ? srtp_err_status_ok : srtp_err_status_auth_fail;
}

// RFC 2202, test case 2.
const uint8_t HmacTestKey[] = {'J', 'e', 'f', 'e'};
const uint8_t HmacTestData[] = "what do ya want for nothing?";
const uint8_t HmacTestTag[Sha1Bytes] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                        0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
const srtp_auth_test_case_t HmacTest{
    sizeof HmacTestKey, HmacTestKey, sizeof HmacTestData - 1, HmacTestData, sizeof HmacTestTag, HmacTestTag, nullptr};

const srtp_auth_type_t HmacSha1Type{allocateHmac,          freeHmac,  keyHmac,       finishHmac, addToHmac, startHmac,
                                    "HMAC-SHA1 (OpenSSL)", &HmacTest, SRTP_HMAC_SHA1};

} // namespace

bool useOpenSslForSrtp()
{
    return srtp_replace_cipher_type(&AesCounterModeType, SRTP_AES_ICM_128) == srtp_err_status_ok &&
        srtp_replace_auth_type(&HmacSha1Type, SRTP_HMAC_SHA1) == srtp_err_status_ok;
}

} // namespace TarvikSip
