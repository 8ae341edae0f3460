#include "libex/pcsc/pcsc_api.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/built_in_keys.h"
#include "log/log_printf.h"
#include "platform/dynlib.h"
#include "platform/own_path.h"
#include "platform/random.h"
#include "services/iso9797.h"
#include "services/symbol_binder.h"

namespace kvx::pcsc {

PcscApi pcsc_api;

const SCARD_IO_REQUEST builtin_t0_pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST builtin_t1_pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST builtin_raw_pci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

bool find_altscard(std::FILE* file, std::string* value) {
    char line[1024];
    char scanned[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::sscanf(line, "altscard=%255s", scanned) == 1) {
            *value = scanned;
            return true;
        }
    }
    return false;
}

namespace {

// The marker in pvReserved1 that asks an alternative library for the handshake.
const uintptr_t handshake_marker = 0x80000001;

struct Attempt {
    std::string symbol;
    const char* after_format;
};

struct EntryPoint {
    const char* name;
    const char* before_format;
    void** slot;
    std::vector<Attempt> attempts;
};

const char plain_before[] = "LOAD_FUNCTION_ADDRESS(%s): before=%x, hLib=%x";
const char ansi_before[] = "LOAD_FUNCTION_ADDRESS_A(%s): before=%x, hLib=%x";
const char after_underscore[] = "LOAD_FUNCTION_ADDRESS(%s): AFTER(_)=%x, hLib=%x";
const char after_plain[] = "LOAD_FUNCTION_ADDRESS(%s): AFTER()=%x, hLib=%x";
const char after_underscore_a[] = "LOAD_FUNCTION_ADDRESS_A(%s): AFTER(_+A)=%x, hLib=%x";
const char after_a[] = "LOAD_FUNCTION_ADDRESS_A(%s): AFTER(A)=%x, hLib=%x";
const char after_ansi_plain[] = "LOAD_FUNCTION_ADDRESS_A(%s): AFTER()=%x, hLib=%x";

template <typename T> void** slot_of(T& field) {
    return reinterpret_cast<void**>(const_cast<void*>(static_cast<const void*>(&field)));
}

// "_" + name, then name.
template <typename T> EntryPoint plain_entry(const char* name, T& field) {
    const std::string n = name;
    return {name, plain_before, slot_of(field), {{"_" + n, after_underscore}, {n, after_plain}}};
}

// The single-byte-character forms come first, each with and without the leading "_".
template <typename T> EntryPoint ansi_entry(const char* name, T& field) {
    const std::string n = name;
    return {
        name,
        ansi_before,
        slot_of(field),
        {{"_" + n + "A", after_underscore_a}, {"_" + n, after_underscore}, {n + "A", after_a}, {n, after_ansi_plain}}};
}

// Resolves one entry point by the first name the library exports, logging the slot before
// and every attempt after.
void resolve(void* library, const EntryPoint& entry) {
    log_printf(entry.before_format, entry.name, *entry.slot, library);
    Symbol symbol;
    symbol.slot = entry.slot;
    symbol.required = false;
    for (size_t i = 0; i < entry.attempts.size() && i < symbol.names.size(); ++i)
        symbol.names[i] = entry.attempts[i].symbol.c_str();
    size_t attempt = 0;
    bind_symbols(
        [&](const char* name) {
            void* address = dynlib_symbol(library, name);
            log_printf(entry.attempts[attempt++].after_format, entry.name, address, library);
            return address;
        },
        &symbol, 1);
}

EntryPoint establish_entry() { return plain_entry("SCardEstablishContext", pcsc_api.SCardEstablishContext); }

void clear_slots() {
    const PcscApi empty;
    pcsc_api = empty;
}

void discard(void* library) {
    log_printf("InitWinScard: discarded!");
    dynlib_free(library);
    clear_slots();
}

// Loads the alternative library and keeps it only when it answers the challenge with its
// MAC under the handshake key. A trial context it returns is not used further.
void try_alternative(const std::string& path) {
    log_printf("InitWinScard: altscard: '%s'", path.c_str());
    std::string reason;
    void* library = dynlib_load(path.c_str(), &reason);
    if (library == nullptr) {
        // The loader's reason tells a misspelt kvx.conf line from a file that is no library.
        log_printf("InitWinScard: cannot load %s: %s", path.c_str(), reason.c_str());
        return;
    }
    log_printf("InitWinScard: altscard loaded @ %x", library);

    // The challenge comes from the system generator: a predictable one would let a recorded
    // answer be replayed by a library that does not hold the key.
    uint8_t challenge[8];
    uint8_t exchange[8];
    if (!os_random_bytes(challenge, sizeof challenge)) {
        discard(library);
        return;
    }
    std::memcpy(exchange, challenge, sizeof exchange);

    resolve(library, establish_entry());
    if (pcsc_api.SCardEstablishContext == nullptr) {
        log_printf("InitWinScard: discarded: SCardEstablishContext NULL");
        discard(library);
        return;
    }
    SCARDCONTEXT trial = 0;
    const LONG result = pcsc_api.SCardEstablishContext(SCARD_SCOPE_SYSTEM, reinterpret_cast<LPCVOID>(handshake_marker),
                                                       exchange, &trial);
    if (result != SCARD_S_SUCCESS) {
        log_printf("InitWinScard: discarded: mypSCardEstablishContext returned: %X", result);
        discard(library);
        return;
    }
    const std::optional<iso9797::Mac> expected =
        iso9797::retail_mac(iso9797::Des3Key(JoinedKey(settings::pcsc_handshake_key).data()),
                            iso9797::ByteView(challenge, sizeof challenge));
    if (!expected || std::memcmp(expected->data(), exchange, sizeof exchange) != 0) {
        discard(library);
        return;
    }
    pcsc_api.library = library;
}

void load_system_library() {
    // A copy that is already loaded comes first; the reference taken here keeps it for good.
    if (dynlib_loaded(system_library_name) != nullptr) pcsc_api.library = dynlib_load(system_library_name);
    if (pcsc_api.library == nullptr) pcsc_api.library = dynlib_load(system_library_name);
}

void resolve_all(void* library) {
    PcscApi& api = pcsc_api;
    const EntryPoint functions[] = {
        establish_entry(),
        plain_entry("SCardReleaseContext", api.SCardReleaseContext),
        ansi_entry("SCardListReaders", api.SCardListReaders),
        plain_entry("SCardTransmit", api.SCardTransmit),
        ansi_entry("SCardConnect", api.SCardConnect),
        plain_entry("SCardDisconnect", api.SCardDisconnect),
        plain_entry("SCardReconnect", api.SCardReconnect),
        plain_entry("SCardBeginTransaction", api.SCardBeginTransaction),
        plain_entry("SCardEndTransaction", api.SCardEndTransaction),
        ansi_entry("SCardStatus", api.SCardStatus),
        ansi_entry("SCardGetStatusChange", api.SCardGetStatusChange),
    };
    for (const EntryPoint& entry : functions) resolve(library, entry);

    const struct {
        const char* format;
        void** slot;
    } slot_lines[] = {
        {"InitWinScard: pSCardEstablishContext: %X", slot_of(api.SCardEstablishContext)},
        {"InitWinScard: pSCardReleaseContext: %X", slot_of(api.SCardReleaseContext)},
        {"InitWinScard: pSCardListReadersA: %X", slot_of(api.SCardListReaders)},
        {"InitWinScard: pSCardTransmit: %X", slot_of(api.SCardTransmit)},
        {"InitWinScard: pSCardConnectA: %X", slot_of(api.SCardConnect)},
        {"InitWinScard: pSCardDisconnect: %X", slot_of(api.SCardDisconnect)},
        {"InitWinScard: pSCardReconnect: %X", slot_of(api.SCardReconnect)},
        {"InitWinScard: pSCardBeginTransaction: %X", slot_of(api.SCardBeginTransaction)},
        {"InitWinScard: pSCardEndTransaction: %X", slot_of(api.SCardEndTransaction)},
        {"InitWinScard: pSCardStatusA: %X", slot_of(api.SCardStatus)},
        {"InitWinScard: pSCardGetStatusChangeA: %X", slot_of(api.SCardGetStatusChange)},
    };
    for (const auto& line : slot_lines) log_printf(line.format, *line.slot);

    const EntryPoint headers[] = {
        plain_entry("g_rgSCardRawPci", api.raw_pci),
        plain_entry("g_rgSCardT0Pci", api.t0_pci),
        plain_entry("g_rgSCardT1Pci", api.t1_pci),
    };
    for (const EntryPoint& entry : headers) resolve(library, entry);
}

void log_pci(const char* raw, const char* t0, const char* t1) {
    log_printf(raw, pcsc_api.raw_pci);
    log_printf(t0, pcsc_api.t0_pci);
    log_printf(t1, pcsc_api.t1_pci);
}

}  // namespace

int InitWinScard(int read_configuration) {
    if (pcsc_api.library != nullptr) return 1;
    const std::string program = own_module_path();
    const std::string configuration = program + ".conf";
    const std::string folder = own_folder();
    if (read_configuration) {
        log_printf("InitWinScard: reading configuration file: '%s'", configuration.c_str());
        // Without its own path kvx would read ".conf" in the current folder and load the library
        // it names from there: anyone who can write that folder could pick the library.
        std::FILE* file = program.empty() ? nullptr : std::fopen(configuration.c_str(), "r");
        if (file == nullptr) {
            log_printf("InitWinScard: unable to open configuration file: '%s'", configuration.c_str());
        } else {
            std::string value;
            const bool found = find_altscard(file, &value);
            std::fclose(file);
            if (found) try_alternative(folder + value);
        }
    }
    if (pcsc_api.library == nullptr) load_system_library();
    if (pcsc_api.library == nullptr) {
        log_printf("InitWinScard: unable to use WINSCARD!");
        return 0;
    }
    resolve_all(pcsc_api.library);
    log_pci("InitWinScard: _e_g_prgSCardRawPci(1): %X", "InitWinScard: _e_g_prgSCardT0Pci(1): %X",
            "InitWinScard: _e_g_prgSCardT1Pci(1): %X");
    if (pcsc_api.raw_pci == nullptr) pcsc_api.raw_pci = &builtin_raw_pci;
    if (pcsc_api.t0_pci == nullptr) pcsc_api.t0_pci = &builtin_t0_pci;
    if (pcsc_api.t1_pci == nullptr) pcsc_api.t1_pci = &builtin_t1_pci;
    log_pci("InitWinScard: _e_g_prgSCardRawPci(2): %X", "InitWinScard: _e_g_prgSCardT0Pci(2): %X",
            "InitWinScard: _e_g_prgSCardT1Pci(2): %X");
    return 1;
}

LONG pcsc_establish_context(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
    if (pcsc_api.SCardEstablishContext == nullptr) InitWinScard(1);
    if (pcsc_api.SCardEstablishContext == nullptr) return SCARD_E_UNEXPECTED;
    return pcsc_api.SCardEstablishContext(scope, reserved1, reserved2, context);
}

}  // namespace kvx::pcsc
