// SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4) behind one incremental context
// for all five, selected by an algorithm number, with the numeric result codes of the USHA
// interface of RFC 4634.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvx {

// Algorithm numbers (whichSha).
enum UshaAlgorithm : int32_t {
    USHA_SHA1 = 0,
    USHA_SHA224 = 1,
    USHA_SHA256 = 2,
    USHA_SHA384 = 3,
    USHA_SHA512 = 4,
};

// Result codes.
enum UshaResult : int {
    USHA_SUCCESS = 0,
    USHA_NULL = 1,            // a null context, data or digest pointer
    USHA_INPUT_TOO_LONG = 2,  // the message length in bits overflowed
    USHA_STATE_ERROR = 3,     // input after the result was computed
    USHA_BAD_PARAM = 4,       // unknown algorithm number
};

constexpr size_t USHAMaxHashSize = 64;

// A plain structure: a zero-filled one is a valid (if unreset) context, and it can live in
// memory that someone else allocates, such as a script's userdata.
struct USHAContext {
    int32_t whichSha;
    int32_t computed;   // the result has been computed; input now corrupts
    int32_t corrupted;  // 0, or the code every further call returns until a reset
    uint32_t block_index;
    uint64_t length_high;  // message length in bits; SHA-1/224/256 allow 64 bits, SHA-384/512 128
    uint64_t length_low;
    union {
        uint32_t h32[8];  // SHA-1 uses five words
        uint64_t h64[8];
    } hash;
    uint8_t block[128];  // SHA-1/224/256 use 64 bytes
};

// Starts the state of algorithm whichSha afresh. An unknown number is stored but gives
// USHA_BAD_PARAM, as does every later call on that context.
int USHAReset(USHAContext* context, int whichSha);
// A length of 0 always succeeds and changes nothing.
int USHAInput(USHAContext* context, const uint8_t* bytes, size_t length);
// Finishes the message on the first call; every call copies the digest (USHAHashSize bytes).
int USHAResult(USHAContext* context, uint8_t digest[USHAMaxHashSize]);
// 20, 28, 32, 48, 64 for algorithms 0 to 4; 64 for any other number.
int USHAHashSize(int whichSha);
// 64 or 128; 128 for any other number.
int USHABlockSize(int whichSha);

// Compression functions over whole blocks (64 bytes for SHA-1 and SHA-256, 128 for SHA-512),
// for callers that build their own padding, such as HMAC and PBKDF2.
void sha1_compress(uint32_t state[5], const uint8_t* blocks, size_t count);
void sha256_compress(uint32_t state[8], const uint8_t* blocks, size_t count);
void sha512_compress(uint64_t state[8], const uint8_t* blocks, size_t count);

// SHA-1 and SHA-256 use the processor's SHA instructions when it has them, SHA-512 its AVX2
// and BMI2 instructions; elsewhere a portable path gives the same results. Tests turn the
// instructions off to compare both paths; returns whether any of them is now in use.
bool sha_set_acceleration(bool enabled);
bool sha_cpu_has_acceleration();

}  // namespace kvx
