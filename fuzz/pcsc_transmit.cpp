// Card answers are untrusted: each input is one answer of a simulated card, received by the
// pcsc library's transmit and exchange and unwrapped by secure messaging's decoder, all of
// which must stay inside the bytes they were given. Input: a command's four header bytes, then the answer.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libex/pcsc/card.h"
#include "libex/pcsc/pcsc_api.h"
#include "libex/sm/secure_messaging.h"

using namespace kvx;
using namespace kvx::pcsc;

namespace {

using LoadDescription = int (*)(const char*, size_t, const char*);
LoadDescription load_description = nullptr;

// Names the broken expectation before aborting, so that a crash report says which.
#define require(condition) ((condition) ? (void)0 : (std::fprintf(stderr, "failed: %s\n", #condition), std::abort()))

// The simulated reader becomes the process's PC/SC library (no handshake: that is not fuzzed).
void bind_simulated_reader() {
    void* library = dlopen(KVX_SIMREADER_PATH, RTLD_NOW | RTLD_LOCAL);
    require(library != nullptr);
    auto get = [library](const char* name) {
        void* address = dlsym(library, name);
        require(address != nullptr);
        return address;
    };
    PcscApi& api = pcsc_api;
    api.library = library;
    api.SCardEstablishContext = reinterpret_cast<EstablishContextFn>(get("SCardEstablishContext"));
    api.SCardReleaseContext = reinterpret_cast<ReleaseContextFn>(get("SCardReleaseContext"));
    api.SCardConnect = reinterpret_cast<ConnectFn>(get("SCardConnect"));
    api.SCardReconnect = reinterpret_cast<ReconnectFn>(get("SCardReconnect"));
    api.SCardDisconnect = reinterpret_cast<DisconnectFn>(get("SCardDisconnect"));
    api.SCardStatus = reinterpret_cast<StatusFn>(get("SCardStatus"));
    api.SCardTransmit = reinterpret_cast<TransmitFn>(get("SCardTransmit"));
    api.t0_pci = static_cast<const SCARD_IO_REQUEST*>(get("g_rgSCardT0Pci"));
    api.t1_pci = static_cast<const SCARD_IO_REQUEST*>(get("g_rgSCardT1Pci"));
    api.raw_pci = static_cast<const SCARD_IO_REQUEST*>(get("g_rgSCardRawPci"));
    load_description = reinterpret_cast<LoadDescription>(get("kvx_simreader_load_description"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t enc_key[24] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B,
                                        0x4C, 0x4D, 0x4E, 0x4F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    static const uint8_t mac_key[24] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE, 0xFE, 0xDC, 0xBA, 0x98,
                                        0x76, 0x54, 0x32, 0x10, 0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
    static const uint8_t nonce[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    if (load_description == nullptr) bind_simulated_reader();
    // The description holds the answer as hex and needs at least a status word.
    if (size < 6 || size > 4 + 1200) return 0;
    const uint8_t* header = data;
    const size_t answer_size = size - 4;
    std::string card = "reader F\natr 3B 00\napdu * => ";
    for (size_t i = 4; i < size; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", data[i]);
        card += hex;
    }
    card += "\n";
    if (load_description(card.data(), card.size(), "fuzz") != 0) return 0;

    SCARDCONTEXT context = 0;
    require(establish_context(SCARD_SCOPE_USER, &context) == SCARD_S_SUCCESS);
    CardHandle handle;
    require(connect(context, "F", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle) == SCARD_S_SUCCESS);
    // A command the card answers from its table (GET CHALLENGE and VERIFY it answers itself);
    // the header goes to the decoder as the command the answer belongs to.
    const std::string command("\x80\xCA\x00\x00\x00", 5);
    std::string response;
    const LONG result = transmit(&handle, command, context, &response);
    if (answer_size > receive_buffer_size) {
        require(result == SCARD_E_INSUFFICIENT_BUFFER);
    } else {
        require(result == SCARD_S_SUCCESS && response.size() == answer_size &&
                response.compare(0, std::string::npos, reinterpret_cast<const char*>(data + 4), answer_size) == 0);
        const sm::SmKeys keys{iso9797::Des3Key(enc_key), iso9797::Des3Key(mac_key)};
        if (std::optional<sm::SmDecoded> decoded =
                sm::securemessaging_decode(keys, nonce, header, std::string_view(response))) {
            require(decoded->data.size() <= response.size());
        }
        // The same answer to every command: 61xx runs the GET RESPONSE rounds to their end.
        ChainResult chain;
        require(exchange(&handle, command, context, &chain) == SCARD_S_SUCCESS);
        require(chain.sw == (data[size - 2] << 8 | data[size - 1]));
        require(chain.data.size() <= (max_get_response_rounds + 1) * (answer_size - 2));
    }
    disconnect(&handle, SCARD_LEAVE_CARD);
    release_context(&context);
    return 0;
}
