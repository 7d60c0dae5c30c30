/*
 * Has OpenSSL do the AES-128 counter mode and HMAC-SHA1 work of libsrtp2. Each algorithm is a
 * table of function pointers, which useOpenSslForSrtp() registers in place of the type libsrtp2
 * has under the same id. libsrtp2 then calls through the table: allocate, set the key, then start
 * and run for each packet, and free at the end. The state pointer handed to these functions is the
 * object the allocate function made, and its OpenSSL context carries the key from one packet to
 * the next.
 */
#include "SrtpCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace TarvikSip {

namespace {

constexpr int AesKeyBytes = SRTP_AES_128_KEY_LEN;
constexpr int SaltBytes = SRTP_SALT_LEN;
constexpr int CounterBytes = 16;
constexpr int Sha1Bytes = 20;

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

struct MacContextFree
{
    void operator()(EVP_MAC_CTX *context) const { EVP_MAC_CTX_free(context); }
};

// ---- AES counter mode (RFC 3711 4.1.1) -----------------------------------

// The counter of a packet is the session salt XOR the IV libsrtp2 gives,
// which holds the SSRC and the packet index.
struct AesCounterMode
{
    // What libsrtp2 holds is a pointer to this member, and its state field points back to the
    // whole object, so the object must stay where it was allocated.
    srtp_cipher_t cipher{};
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context{EVP_CIPHER_CTX_new()};
    // Two bytes longer than the session salt, so that it lines up with a whole counter block.
    std::array<uint8_t, CounterBytes> salt{};

    // OPENSSL_cleanse is not optimised away, as a plain fill before the memory is freed could be.
    ~AesCounterMode() { OPENSSL_cleanse(salt.data(), salt.size()); }
};

// Declared ahead because allocateAes stores the table's address while the table lists allocateAes;
// extern allows a const object to be declared without its value.
extern const srtp_cipher_type_t AesCounterModeType;

// The last parameter, the tag length, is ignored: counter mode makes no tag.
srtp_err_status_t allocateAes(srtp_cipher_pointer_t *cipher, int keyLength, int)
{
    // libsrtp2 counts key and salt together, 16 + 14 = 30 bytes. Any other length is refused,
    // since keyAes() reads exactly that many.
    if (keyLength != AesKeyBytes + SaltBytes)
        return srtp_err_status_bad_param;
    auto *mode = new (std::nothrow) AesCounterMode;
    // Either allocation may have failed; deleting a null mode does nothing.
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
    // The cipher lives inside the object that state points to, so this one delete frees both, and
    // the pointer passed in is dead afterwards.
    delete static_cast<AesCounterMode *>(cipher->state);
    return srtp_err_status_ok;
}

// key: the AES key, then the salt.
srtp_err_status_t keyAes(void *state, const uint8_t *key)
{
    auto *mode = static_cast<AesCounterMode *>(state);
    // Key bytes 16 to 29 become salt bytes 0 to 13. Bytes 14 and 15 stay zero, which leaves the
    // low 16 bits of the counter to number the blocks within a packet.
    mode->salt.fill(0);
    std::copy(key + AesKeyBytes, key + AesKeyBytes + SaltBytes, mode->salt.begin());
    return EVP_EncryptInit_ex(mode->context.get(), EVP_aes_128_ctr(), nullptr, key, nullptr) == 1
        ? srtp_err_status_ok
        : srtp_err_status_init_fail;
}

srtp_err_status_t startAes(void *state, uint8_t *iv, srtp_cipher_direction_t)
{
    auto *mode = static_cast<AesCounterMode *>(state);
    std::array<uint8_t, CounterBytes> counter;
    for (int i = 0; i < CounterBytes; ++i)
        counter[i] = mode->salt[i] ^ iv[i];
    // Only the counter is given, so the cipher and key set by keyAes() stay, and the key stream
    // starts again at the new counter. Without this call a packet would go on with the previous
    // packet's key stream.
    return EVP_EncryptInit_ex(mode->context.get(), nullptr, nullptr, nullptr, counter.data()) == 1
        ? srtp_err_status_ok
        : srtp_err_status_cipher_fail;
}

// Counter mode encrypts and decrypts alike, in place.
srtp_err_status_t runAes(void *state, uint8_t *buffer, unsigned int *length)
{
    auto *mode = static_cast<AesCounterMode *>(state);
    int written = 0;
    // Counter mode has no padding: as many bytes come out as went in, and no final call is needed.
    // A second call for the same packet goes on in the key stream where the first stopped.
    return EVP_EncryptUpdate(mode->context.get(), buffer, &written, buffer, static_cast<int>(*length)) == 1 &&
            written == static_cast<int>(*length)
        ? srtp_err_status_ok
        : srtp_err_status_cipher_fail;
}

// RFC 3711 B.2: the key stream of the first two blocks.
const uint8_t AesTestKey[AesKeyBytes + SaltBytes] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                                     0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                                     0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
// Not const like its neighbours, because libsrtp2's test case takes this pointer as non-const.
uint8_t aesTestIndex[CounterBytes] = {};
const uint8_t AesTestPlain[32] = {};
const uint8_t AesTestKeyStream[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                      0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                      0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
// The last four values mean no additional data, no tag and no further test case.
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

// The two nulls stand where an authenticating cipher would take additional data and give its tag.
// The order of the entries is fixed by libsrtp2's struct.
const srtp_cipher_type_t AesCounterModeType{
    allocateAes, freeAes,         keyAes, nullptr, runAes, runAes, startAes, nullptr, "AES-128 counter mode (OpenSSL)",
    &AesTest,    SRTP_AES_ICM_128};

// ---- HMAC-SHA1 (RFC 2104), its key kept from packet to packet -----------

struct HmacSha1
{
    srtp_auth_t auth{};
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context;
};

extern const srtp_auth_type_t HmacSha1Type;

// Fetched once, because looking an algorithm up is slow, and kept until the process ends. A failed
// fetch is kept as well: allocateHmac() then refuses every request.
EVP_MAC *hmac()
{
    static EVP_MAC *const fetched = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return fetched;
}

srtp_err_status_t allocateHmac(srtp_auth_pointer_t *auth, int keyLength, int tagLength)
{
    // Only upper limits: a shorter key is valid for HMAC, as the 4-byte one of the test case
    // shows, and a shorter tag is cut from the digest.
    if (keyLength > Sha1Bytes || tagLength > Sha1Bytes || !hmac())
        return srtp_err_status_bad_param;
    auto *mac = new (std::nothrow) HmacSha1;
    if (mac)
        mac->context.reset(EVP_MAC_CTX_new(hmac()));
    if (!mac || !mac->context) {
        delete mac;
        return srtp_err_status_alloc_fail;
    }
    // The final 0 is the prefix length: no key stream is set aside for this authenticator.
    mac->auth = {&HmacSha1Type, mac, tagLength, keyLength, 0};
    *auth = &mac->auth;
    return srtp_err_status_ok;
}

srtp_err_status_t freeHmac(srtp_auth_pointer_t auth)
{
    delete static_cast<HmacSha1 *>(auth->state);
    return srtp_err_status_ok;
}

srtp_err_status_t keyHmac(void *state, const uint8_t *key, int keyLength)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    // A writable array, since OpenSSL's parameter takes a non-const pointer; with a length of 0 it
    // measures the string itself.
    char digest[] = "SHA1";
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
    return EVP_MAC_init(mac->context.get(), key, static_cast<size_t>(keyLength), parameters) == 1
        ? srtp_err_status_ok
        : srtp_err_status_init_fail;
}

// Without a key, OpenSSL starts over from the one it has: no re-keying.
srtp_err_status_t startHmac(void *state)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    return EVP_MAC_init(mac->context.get(), nullptr, 0, nullptr) == 1 ? srtp_err_status_ok : srtp_err_status_auth_fail;
}

srtp_err_status_t addToHmac(void *state, const uint8_t *message, int length)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    return EVP_MAC_update(mac->context.get(), message, static_cast<size_t>(length)) == 1 ? srtp_err_status_ok
                                                                                         : srtp_err_status_auth_fail;
}

// Adds the last piece of the message, then closes the sum. The context must go through startHmac()
// before it can take another message.
srtp_err_status_t finishHmac(void *state, const uint8_t *message, int length, int tagLength, uint8_t *tag)
{
    auto *mac = static_cast<HmacSha1 *>(state);
    std::array<uint8_t, Sha1Bytes> digest;
    size_t written = 0;
    // The tag length is checked again before the copy, which would otherwise read past the 20-byte
    // digest.
    if (addToHmac(state, message, length) != srtp_err_status_ok ||
        EVP_MAC_final(mac->context.get(), digest.data(), &written, digest.size()) != 1 || written != digest.size() ||
        tagLength > Sha1Bytes)
        return srtp_err_status_auth_fail;
    // A tag is the start of the digest: for an 80-bit tag, tagLength is 10 and bytes 0 to 9 are
    // copied.
    std::copy(digest.begin(), digest.begin() + tagLength, tag);
    return srtp_err_status_ok;
}

// RFC 2202, test case 2.
const uint8_t HmacTestKey[] = {'J', 'e', 'f', 'e'};
const uint8_t HmacTestData[] = "what do ya want for nothing?";
const uint8_t HmacTestTag[Sha1Bytes] = {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                        0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79};
// The - 1 leaves out the string's closing zero, so 28 bytes are hashed.
const srtp_auth_test_case_t HmacTest{
    sizeof HmacTestKey, HmacTestKey, sizeof HmacTestData - 1, HmacTestData, sizeof HmacTestTag, HmacTestTag, nullptr};

const srtp_auth_type_t HmacSha1Type{allocateHmac,          freeHmac,  keyHmac,       finishHmac, addToHmac, startHmac,
                                    "HMAC-SHA1 (OpenSSL)", &HmacTest, SRTP_HMAC_SHA1};

} // namespace

bool useOpenSslForSrtp()
{
    // libsrtp2 runs a type's test case before it takes the type, so a wrong result shows up here
    // as false. If the cipher is refused the HMAC is not tried; if only the HMAC is refused, the
    // cipher stays replaced.
    return srtp_replace_cipher_type(&AesCounterModeType, SRTP_AES_ICM_128) == srtp_err_status_ok &&
        srtp_replace_auth_type(&HmacSha1Type, SRTP_HMAC_SHA1) == srtp_err_status_ok;
}

} // namespace TarvikSip
