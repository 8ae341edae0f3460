// One-shot zlib (RFC 1950) compression and decompression of a whole buffer, with an
// optional preset dictionary. Stream failures are written to the log and reported as
// Status::Failed; only a buffer that cannot be allocated is reported apart, so that the
// caller can raise it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kvx::compression {

enum class Status { Ok, Failed, OutOfMemory };

struct Outcome {
    Status status = Status::Failed;
    std::string output;        // the bytes made, when Ok
    uint64_t failed_size = 0;  // the buffer size that could not be allocated
};

// Sizes of the first output buffer when the caller gives none (size 0): 4 times the input
// for decompression, compressBound + 100 for compression.
uint64_t default_output_size(size_t input_size, bool decompress);

// Decompression that runs out of room is retried with the buffer doubled, at most this
// many attempts in all.
constexpr int max_inflate_attempts = 11;

// Compresses at level 9, or decompresses, data into a buffer of `size` bytes (0: the
// default size). An empty dictionary means none.
Outcome process(std::string_view data, bool decompress, std::string_view dictionary, uint64_t size);

// process() with zlib fed at most `piece` bytes of input and of output per call (process()
// itself gives it all its 32-bit counters take), so that tests reach the piece boundaries
// of buffers past 4 GiB with a few bytes.
Outcome process_in_pieces(std::string_view data, bool decompress, std::string_view dictionary, uint64_t size,
                          size_t piece);

// Adler-32 of data, started from 1.
uint32_t adler32(std::string_view data);

}  // namespace kvx::compression
