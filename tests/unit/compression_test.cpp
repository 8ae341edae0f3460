/*
 * Checks that zlib streams fed in small pieces equal those made in one go. For each input, process
 * gives the whole stream, and process_in_pieces must reproduce it byte for byte and inflate it
 * back. Small piece sizes cross the same boundaries as buffers past 4 GiB, without needing such
 * buffers.
 */
#include "libex/compression/zlib_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

using namespace kvx;
using namespace kvx::compression;

namespace {

// The same seed gives the same bytes. Repetitive text draws on 50 records and packs well, while
// random bytes hardly shrink. The last record may run past the size, so the result is cut.
std::string sample(size_t size, uint32_t seed, bool repetitive) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) {
        if (repetitive) {
            out += "record " + std::to_string(random() % 50) + " ok; ";
        } else {
            out += static_cast<char>(random());
        }
    }
    out.resize(size);
    return out;
}

// Buffers past 4 GiB reach zlib in pieces of its 32-bit counters: the stream must not end
// at the end of a piece, whatever the piece size.
TEST(ZlibPieces, StreamsFedInPiecesAreTheOneShotStreams) {
    struct Case {
        const char* name;
        std::string data;
        std::string dictionary;
    } cases[] = {
        {"empty", "", ""},
        {"text", sample(20000, 1, true), ""},
        {"random", sample(3000, 2, false), ""},
        {"text, dictionary", sample(5000, 3, true), "record ok; record 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compression::Outcome whole = compression::process(c.data, false, c.dictionary, 0);
        ASSERT_EQ(whole.status, compression::Status::Ok);
        // compress2 takes no dictionary, so only the plain streams can be compared with it.
        if (c.dictionary.empty()) {
            std::string peer(compressBound(c.data.size()), '\0');
            // Holds the room available on the way in and the length written on the way out.
            uLongf peer_size = peer.size();
            ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(peer.data()), &peer_size,
                                reinterpret_cast<const Bytef*>(c.data.data()), c.data.size(), 9),
                      Z_OK);
            peer.resize(peer_size);
            EXPECT_EQ(whole.output, peer) << "level 9, as zlib's own one-shot call";
        }
        for (size_t piece : {1, 2, 7, 1000}) {
            SCOPED_TRACE(piece);
            compression::Outcome packed = compression::process_in_pieces(c.data, false, c.dictionary, 0, piece);
            ASSERT_EQ(packed.status, compression::Status::Ok);
            EXPECT_EQ(packed.output, whole.output);
            compression::Outcome back = compression::process_in_pieces(whole.output, true, c.dictionary, 0, piece);
            ASSERT_EQ(back.status, compression::Status::Ok);
            EXPECT_EQ(back.output, c.data);
            // A buffer that is too small still fails, and still grows when inflating.
            EXPECT_EQ(
                compression::process_in_pieces(c.data, false, c.dictionary, whole.output.size() - 1, piece).status,
                compression::Status::Failed);
            // The fourth argument starts the output far too small, 67 bytes for the 20000-byte
            // text, so inflating has to grow it. Adding 1 keeps it from being 0 for the empty
            // input.
            back = compression::process_in_pieces(whole.output, true, c.dictionary, 1 + c.data.size() / 300, piece);
            ASSERT_EQ(back.status, compression::Status::Ok);
            EXPECT_EQ(back.output, c.data);
        }
    }
}

}  // namespace
