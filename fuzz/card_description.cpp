// Reads arbitrary text as a simulated reader's card description; whatever is accepted must
// hold its limits and run a short PC/SC session, the input's bytes sent as a command APDU.
#include "simreader/simulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kvx::simreader;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::optional<Description> description = parse_description(text, "fuzz", &error);
    // Exactly one outcome is allowed: a description with no error text, or an error text with no
    // description.
    require(description.has_value() == error.empty());
    if (!description) {
        // Messages must start with the source name passed to the parser and a colon.
        require(error.rfind("fuzz:", 0) == 0);
        return 0;
    }
    for (const ReaderSetup& reader : description->readers) {
        require(!reader.name.empty() && reader.atr.size() <= kMaxAtrSize);
        for (const ResponseRow& row : reader.rows) {
            // Two bytes is the least a card can answer, the status word SW1 SW2.
            require(row.response.size() >= 2 && row.response.size() <= kMaxResponseSize);
        }
    }

    SimulatorOptions options;
    // A fixed clock and fixed random bytes make a run depend on the input alone, so a failure can
    // be repeated.
    options.now_ms = [] { return uint64_t{0}; };
    options.random = [](uint8_t* buffer, size_t length) { std::fill(buffer, buffer + length, 0x5A); };
    // The description is moved away here, so its limits had to be checked above.
    Simulator simulator(std::move(*description), std::move(options));
    SCARDCONTEXT context = 0;
    if (simulator.EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 0;
    static const SCARD_IO_REQUEST pci[] = {{SCARD_PROTOCOL_T0, 16}, {SCARD_PROTOCOL_T1, 16}};
    size_t command_size = std::min<size_t>(size, MAX_BUFFER_SIZE);
    uint8_t answer[1024];
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Connect to every described reader by name and talk to it.
    char names[4096];
    DWORD length = sizeof names;
    if (simulator.ListReaders(context, nullptr, names, &length) != SCARD_S_SUCCESS) return 0;
    // The list is a run of NUL-terminated names closed by an empty one: "A\0B\0\0" gives A, then
    // B, then stops.
    for (const char* name = names; *name; name += std::strlen(name) + 1) {
        SCARD_READERSTATE state{};
        state.szReader = name;
        // A timeout of 0 asks for the present state without waiting. The result is ignored; state
        // began zeroed, so cbAtr can be checked either way.
        simulator.GetStatusChange(context, 0, &state, 1);
        require(state.cbAtr <= kMaxAtrSize);
        if (simulator.Connect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &card, &protocol) != 0) {
            continue;
        }
        DWORD received = sizeof answer;
        LONG result =
            simulator.Transmit(card, &pci[protocol == SCARD_PROTOCOL_T1], data,
                               static_cast<DWORD>(command_size ? command_size : 1), nullptr, answer, &received);
        // A failed transmit is acceptable, but a successful one must return at least the status
        // word and fit the buffer.
        require(result != SCARD_S_SUCCESS || (received >= 2 && received <= sizeof answer));
        // SCARD_AUTOALLOCATE asks Status to allocate the ATR buffer itself, so the address of the
        // pointer is passed. On return atr_length holds the real size, and the buffer is freed
        // here.
        DWORD reader_length = 0, atr_length = SCARD_AUTOALLOCATE;
        uint8_t* atr = nullptr;
        if (simulator.Status(card, nullptr, &reader_length, nullptr, nullptr, reinterpret_cast<LPBYTE>(&atr),
                             &atr_length) == SCARD_S_SUCCESS) {
            require(atr_length <= kMaxAtrSize);
            std::free(atr);
        }
        // Ends this card's connection before the next reader is tried; the context they share is
        // released after the loop.
        simulator.Disconnect(card, SCARD_RESET_CARD);
    }
    simulator.ReleaseContext(context);
    return 0;
}
