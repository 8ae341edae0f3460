/*
 * Runs one zlib stream over a whole buffer and repeats the run when decompression needs more room.
 * process() goes through process_in_pieces(), which allocates the output, hands it to
 * deflate_into() or inflate_into(), and copies it into the Outcome only on success. Both workers
 * call refill() before each zlib call. The Run they return steers the loop: Done and Failed end
 * it, while Full, which only inflate_into() reports, leads to a fresh start with a doubled buffer.
 */
#include "libex/compression/zlib_stream.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "crypto/secret.h"
#include "log/log_printf.h"

namespace kvx::compression {
namespace {

using Buffer = MallocPtr<unsigned char[]>;

// A request for 0 bytes still allocates one, so a null result always means failure.
Buffer allocate(uint64_t size) {
    // Past this limit the pointer subtractions in refill() would overflow ptrdiff_t, and the cast
    // to size_t could cut the value where size_t is narrower than 64 bits.
    if (size > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
    return Buffer(static_cast<unsigned char*>(std::malloc(size ? static_cast<size_t>(size) : 1)));
}

// zlib leaves msg null when it has no text, and printing null with %s is undefined.
const char* message_of(const z_stream& stream) { return stream.msg ? stream.msg : "<null>"; }

// zlib takes a dictionary's length as 32 bits; a longer one would be cut silently.
int set_dictionary(int (*set)(z_streamp, const Bytef*, uInt), z_stream& stream, std::string_view dictionary) {
    if (dictionary.size() > UINT_MAX) return Z_STREAM_ERROR;
    return set(&stream, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
}

// zlib counts with 32-bit fields: hand it the rest of the input and output in pieces.
// Returns true when the piece of input is all that is left of it.
bool refill(z_stream& stream, const unsigned char* in_end, unsigned char* out_end, size_t piece) {
    // zlib advances next_in and next_out itself, so what remains is measured from them. With 10
    // bytes and a piece of 4, successive calls offer 4, 4 and 2, and only the last returns true;
    // empty input returns true at once.
    size_t rest = static_cast<size_t>(in_end - stream.next_in);
    stream.avail_in = static_cast<uInt>(std::min(rest, piece));
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out_end - stream.next_out, piece));
    return stream.avail_in == rest;
}

// Result of one stream over the whole input: done, failed, or out of output room.
enum class Run { Done, Failed, Full };

Run deflate_into(std::string_view data, std::string_view dictionary, unsigned char* out, size_t size, size_t piece,
                 size_t* produced) {
    z_stream stream{};
    int rc = deflateInit(&stream, 9);
    if (rc != Z_OK) {
        log_printf("*Init error: %s (%d)\n", message_of(stream), rc);
        return Run::Failed;
    }
    Run run = Run::Done;
    if (!dictionary.empty()) {
        // The dictionary must be in place before the first deflate call, because the zlib header
        // written there records its checksum.
        rc = set_dictionary(deflateSetDictionary, stream, dictionary);
        if (rc != Z_OK) {
            log_printf("deflateSetDictionary error: %s (%d)\n", message_of(stream), rc);
            run = Run::Failed;
        }
    }
    if (run == Run::Done) {
        const auto* in = reinterpret_cast<const unsigned char*>(data.data());
        stream.next_in = in;
        stream.next_out = out;
        // One Z_FINISH call does it all unless the buffers exceed zlib's 32-bit counters.
        // Z_FINISH ends the stream where its input ends, so it waits for the last piece.
        do {
            bool last = refill(stream, in + data.size(), out + size, piece);
            rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        } while (rc == Z_OK && stream.next_out != out + size);
        // Z_OK here means the output filled before the stream ended. That counts as Failed, not
        // Full, so compression is not retried.
        if (rc != Z_STREAM_END) {
            log_printf("deflate should report Z_STREAM_END\n");
            run = Run::Failed;
        }
        *produced = static_cast<size_t>(stream.next_out - out);
    }
    // Reached on every path after a successful init, since it frees zlib's internal state.
    rc = deflateEnd(&stream);
    if (rc != Z_OK) {
        log_printf("*End error: %s (%d)\n", message_of(stream), rc);
        run = Run::Failed;
    }
    return run;
}

Run inflate_into(std::string_view data, std::string_view dictionary, unsigned char* out, size_t size, size_t piece,
                 size_t* produced) {
    z_stream stream{};
    int rc = inflateInit(&stream);
    if (rc != Z_OK) {
        log_printf("*Init error: %s (%d)\n", message_of(stream), rc);
        return Run::Failed;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    stream.next_in = in;
    stream.next_out = out;
    Run run = Run::Failed;
    for (;;) {
        // The return value is not needed: the compressed data marks its own end.
        refill(stream, in + data.size(), out + size, piece);
        rc = inflate(&stream, Z_NO_FLUSH);
        // Z_OK means progress was made. The loop cannot spin, because zlib answers Z_BUF_ERROR
        // once it can neither read nor write.
        if (rc == Z_OK) continue;
        if (rc == Z_STREAM_END) {
            run = Run::Done;
        } else if (rc == Z_NEED_DICT) {
            // The stream's header asks for a dictionary, so one passed for a stream that does not
            // ask is never used.
            if (!dictionary.empty()) {
                int set = set_dictionary(inflateSetDictionary, stream, dictionary);
                if (set == Z_OK) continue;
                rc = set;
            }
            log_printf("inflateSetDictionary error: %s (%x)\n", message_of(stream), rc);
        } else if (rc == Z_BUF_ERROR) {
            // No progress: either the output is full (worth a bigger buffer) or the input
            // ended before the stream did, which no buffer size can mend.
            if (stream.next_out == out + size) run = Run::Full;
        } else {
            log_printf("inflate error: %s (%d)\n", message_of(stream), rc);
        }
        break;
    }
    *produced = static_cast<size_t>(stream.next_out - out);
    rc = inflateEnd(&stream);
    if (rc != Z_OK) {
        log_printf("*End error: %s (%d)\n", message_of(stream), rc);
        // Full is kept despite an end error, so that the retry still happens.
        if (run == Run::Done) run = Run::Failed;
    }
    return run;
}

}  // namespace

uint64_t default_output_size(size_t input_size, bool decompress) {
    if (decompress) return static_cast<uint64_t>(input_size) * 4;
    return static_cast<uint64_t>(compressBound(static_cast<uLong>(input_size))) + 100;
}

Outcome process(std::string_view data, bool decompress, std::string_view dictionary, uint64_t size) {
    return process_in_pieces(data, decompress, dictionary, size, UINT_MAX);
}

Outcome process_in_pieces(std::string_view data, bool decompress, std::string_view dictionary, uint64_t size,
                          size_t piece) {
    // A piece of 0 would never feed zlib a byte, and one above UINT_MAX would be cut by the casts
    // in refill().
    piece = std::clamp<size_t>(piece, 1, UINT_MAX);
    Outcome outcome;
    if (size == 0) size = default_output_size(data.size(), decompress);
    // Starting from 100 bytes, the eleventh and last attempt has 100 * 1024 = 102400.
    for (int attempt = 1;; ++attempt) {
        Buffer buffer = allocate(size);
        if (!buffer) {
            outcome.status = Status::OutOfMemory;
            outcome.failed_size = size;
            return outcome;
        }
        size_t produced = 0;
        Run run = decompress
                      ? inflate_into(data, dictionary, buffer.get(), static_cast<size_t>(size), piece, &produced)
                      : deflate_into(data, dictionary, buffer.get(), static_cast<size_t>(size), piece, &produced);
        if (run == Run::Done) {
            outcome.status = Status::Ok;
            outcome.output.assign(reinterpret_cast<const char*>(buffer.get()), produced);
            return outcome;
        }
        // Outcome starts as Failed, so returning it untouched reports the failure.
        if (run != Run::Full || attempt == max_inflate_attempts) return outcome;
        // Freed before the next allocation, so that the old and the doubled buffer never exist
        // together.
        buffer.reset();
        // Doubling stops at UINT64_MAX instead of wrapping to a small size; allocate() then
        // refuses it and the caller gets OutOfMemory.
        size = size > UINT64_MAX / 2 ? UINT64_MAX : size * 2;
    }
}

// adler32_z takes a size_t length, so no splitting into pieces is needed here. Empty data gives 1.
uint32_t adler32(std::string_view data) {
    return static_cast<uint32_t>(adler32_z(1, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace kvx::compression
