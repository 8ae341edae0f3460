#include "libex/pcsc/card.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "libex/pcsc/apdu_text.h"
#include "libex/pcsc/pcsc_api.h"
#include "log/log_printf.h"

namespace kvx::pcsc {

HandleMutex::~HandleMutex() {
    // Destroying a std::recursive_mutex that is still held is undefined: give it back first.
    for (; depth_ > 0; --depth_) mutex_.unlock();
}

void HandleMutex::enter() {
    mutex_.lock();
    ++depth_;
}

void HandleMutex::leave() {
    if (depth_ == 0) return;  // an endtransaction without its begin
    --depth_;
    mutex_.unlock();
}

namespace {

// Calls an entry point of the table; an empty slot gives SCARD_E_UNEXPECTED.
template <typename Fn, typename... Args> LONG call(Fn fn, Args... args) {
    return fn != nullptr ? fn(args...) : SCARD_E_UNEXPECTED;
}

// Windows' ERROR_IO_DEVICE, which some reader drivers report for a card that went away.
constexpr LONG error_io_device = 1117;

constexpr DWORD either_protocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr size_t reader_buffer_size = 256;
constexpr size_t atr_buffer_size = 36;

// What SCardStatus reports, in buffers of the sizes every caller here uses.
struct StatusBuffers {
    char reader[reader_buffer_size];
    DWORD reader_length;
    DWORD state;
    DWORD protocol;
    BYTE atr[atr_buffer_size];
    DWORD atr_length;

    LONG query(SCARDHANDLE card) {
        reader_length = reader_buffer_size;
        atr_length = atr_buffer_size;
        state = 0;
        protocol = 0;
        reader[0] = '\0';
        const LONG result =
            call(pcsc_api.SCardStatus, card, reader, &reader_length, &state, &protocol, atr, &atr_length);
        reader[reader_buffer_size - 1] = '\0';
        if (atr_length > atr_buffer_size) atr_length = atr_buffer_size;
        return result;
    }
};

bool calls_for_recovery(LONG result) {
    switch (result) {
    case SCARD_E_PROTO_MISMATCH:
    case SCARD_E_INVALID_PARAMETER:
    case SCARD_W_RESET_CARD:
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case error_io_device:
        return true;
    default:
        return false;
    }
}

const SCARD_IO_REQUEST* send_pci(DWORD protocol) {
    switch (protocol) {
    case SCARD_PROTOCOL_T1:
        return pcsc_api.t1_pci;
    case SCARD_PROTOCOL_T0:
        return pcsc_api.t0_pci;
    case SCARD_PROTOCOL_RAW:
        return pcsc_api.raw_pci;
    default:
        log_printf("*** WARNING *** pcsc_scardhandle_transmit: not using transmit PCI structure");
        return nullptr;
    }
}

void detect_protocol(CardHandle* handle) {
    log_printf("detecting active protocol...");
    StatusBuffers status;
    const LONG result = status.query(handle->hCard);
    if (result == SCARD_S_SUCCESS) {
        handle->protocol = status.protocol;
        log_printf("detected active protocol: %d", handle->protocol);
    } else {
        log_printf("active protocol detection failed: SCardStatus()==%X", result);
    }
}

// Disconnects and connects again to the reader the card was in. Once begun, the old connection
// is gone whatever the outcome; hCard changes only when the new connection is made.
LONG full_reconnect(CardHandle* handle, ContextOf known_context, DWORD* new_protocol) {
    log_printf("pcsc_scardhandle_transmit: trying a ful disconnect/connect...");
    // Without its context the card could be disconnected but never connected again.
    if (!known_context) {
        log_printf("pcsc_scardhandle_transmit: no context to connect through");
        return SCARD_E_INVALID_HANDLE;
    }
    const SCARDCONTEXT context = *known_context;
    log_printf("detecting active protocol...");
    StatusBuffers status;
    LONG result = status.query(handle->hCard);
    log_printf("SCardStatus(%X, szReader, &cchReaderLen, &dwState, &dwProtocol, pbAtr, &cbAtrLen)==%X", handle->hCard,
               result);
    call(pcsc_api.SCardDisconnect, handle->hCard, static_cast<DWORD>(SCARD_RESET_CARD));
    if (result != SCARD_S_SUCCESS) return result;
    SCARDHANDLE card = 0;
    result = call(pcsc_api.SCardConnect, context, static_cast<LPCSTR>(status.reader), handle->shareMode,
                  handle->protocol, &card, new_protocol);
    log_printf("SCardConnect(%X, %s, %X, %X, phCard, %X)==%X", context, status.reader, handle->shareMode,
               handle->protocol, *new_protocol, result);
    if (result == SCARD_S_SUCCESS) handle->hCard = card;
    return result;
}

// The reconnect of the status and begintransaction recoveries: leaves the card as it is.
LONG reconnect_leaving_card(CardHandle* handle) {
    DWORD protocol = 0;
    const LONG result = call(pcsc_api.SCardReconnect, handle->hCard, handle->shareMode, handle->protocol,
                             static_cast<DWORD>(SCARD_LEAVE_CARD), &protocol);
    log_printf("SCardReconnect(%X)==%X", handle->hCard, result);
    if (result == SCARD_S_SUCCESS) handle->protocol = protocol;
    return result;
}

const char* on_off(bool disabled) { return disabled ? "disabled" : "enabled"; }

}  // namespace

LONG establish_context(DWORD scope, SCARDCONTEXT* context) {
    *context = 0;
    const LONG result = pcsc_establish_context(scope, nullptr, nullptr, context);
    log_printf("SCardEstablishContext(%X, NULL, NULL, phContext)==%X", scope, result);
    log_printf("\t- *phContext==%X", *context);
    return result;
}

LONG release_context(SCARDCONTEXT* context) {
    if (*context == 0) return SCARD_S_SUCCESS;
    const LONG result = call(pcsc_api.SCardReleaseContext, *context);
    log_printf("SCardReleaseContext(%X)==%X", *context, result);
    if (result == SCARD_S_SUCCESS) *context = 0;
    return result;
}

std::vector<std::string> split_multi_string(const char* text, size_t length) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < length && text[start] != '\0') {
        size_t end = start;
        while (end < length && text[end] != '\0') ++end;
        names.emplace_back(text + start, end - start);
        start = end + 1;
    }
    return names;
}

LONG list_readers(SCARDCONTEXT context, std::vector<std::string>* names) {
    DWORD length = 0;
    LONG result =
        call(pcsc_api.SCardListReaders, context, static_cast<LPCSTR>(nullptr), static_cast<LPSTR>(nullptr), &length);
    log_printf("SCardListReaders(%X, NULL, NULL, pcchReaders)==%X", context, result);
    if (result != SCARD_S_SUCCESS && result != SCARD_E_INSUFFICIENT_BUFFER) return result;
    log_printf("\t- *pcchReaders==%d", length);
    std::string buffer;
    try {
        buffer.resize(length);
    } catch (const std::bad_alloc&) {
        return SCARD_E_NO_MEMORY;
    } catch (const std::length_error&) {
        return SCARD_E_NO_MEMORY;
    }
    result = call(pcsc_api.SCardListReaders, context, static_cast<LPCSTR>(nullptr), buffer.data(), &length);
    log_printf("SCardListReaders(%X, NULL, mszReaders, pcchReaders)==%X", context, result);
    if (result != SCARD_S_SUCCESS) return result;
    log_printf("\t- mszReaders==%p", buffer.data(), length);
    log_printf("\t- *pcchReaders==%d", length);
    *names = split_multi_string(buffer.data(), std::min<size_t>(length, buffer.size()));
    return result;
}

void give_mutex(CardHandle* handle) {
    handle->mutex = std::make_unique<HandleMutex>();
    log_caller_printf("new_scardhandle", "hcard mutex initialized: %x", static_cast<const void*>(handle->mutex.get()));
}

LONG connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD protocols, CardHandle* handle) {
    handle->shareMode = share_mode;
    SCARDHANDLE card = 0;
    DWORD active = 0;
    const LONG result = call(pcsc_api.SCardConnect, context, reader, share_mode, protocols, &card, &active);
    log_printf("SCardConnect(%X, %s, %X, %X, phCard, pdwActiveProtocol)==%X", context, reader, share_mode, protocols,
               result);
    if (result != SCARD_S_SUCCESS) {
        handle->hCard = 0;
        return result;
    }
    handle->hCard = card;
    handle->protocol = active;
    log_printf("\t- *phCard==%X", card);
    log_printf("\t- *pdwActiveProtocol==%X", active);
    return result;
}

LONG get_state(SCARDCONTEXT context, const char* reader, DWORD* event_state) {
    SCARD_READERSTATE state{};
    state.szReader = reader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG result =
        call(pcsc_api.SCardGetStatusChange, context, static_cast<DWORD>(0), &state, static_cast<DWORD>(1));
    if (result != SCARD_S_SUCCESS) {
        log_caller_printf("pcsc_scardcontext_get_state", "SCardGetStatusChange()==0x%x", result);
        return result;
    }
    *event_state = state.dwEventState;
    return result;
}

LONG get_atr(SCARDCONTEXT context, const char* reader, bool accept_empty, std::string* atr) {
    SCARD_READERSTATE state{};
    for (int cycle = 0; cycle < 5; ++cycle) {
        state = SCARD_READERSTATE{};
        state.szReader = reader;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG result =
            call(pcsc_api.SCardGetStatusChange, context, static_cast<DWORD>(0), &state, static_cast<DWORD>(1));
        log_caller_printf("pcsc_scardcontext_getatr", "SCardGetStatusChange=%x dwEventState=%x, cycle=%d, cbAtr=%d",
                          result, state.dwEventState, cycle, state.cbAtr);
        if (result != SCARD_S_SUCCESS) {
            log_caller_printf("pcsc_scardcontext_getatr", "SCardGetStatusChange()==0x%x", result);
            return result;
        }
        const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (state.dwEventState != 0 && !present) return SCARD_E_NO_SMARTCARD;
        if (present && (state.cbAtr != 0 || accept_empty)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if ((state.dwEventState & SCARD_STATE_PRESENT) == 0) return SCARD_E_NO_SMARTCARD;
    const size_t length = std::min<size_t>(state.cbAtr, sizeof state.rgbAtr);
    atr->assign(reinterpret_cast<const char*>(state.rgbAtr), length);
    return SCARD_S_SUCCESS;
}

LONG transmit(CardHandle* handle, std::string_view command, ContextOf context, std::string* response) {
    if (handle->protocol == either_protocol) detect_protocol(handle);
    const SCARD_IO_REQUEST* pci = send_pci(handle->protocol);
    // PINs never reach the log: for the commands that carry reference data only the header
    // and Lc are shown.
    const bool masked = carries_reference_data(command);
    const std::string masked_text = masked ? masked_apdu_text(command) : std::string();
    const auto* bytes = reinterpret_cast<const BYTE*>(command.data());
    const auto length = static_cast<DWORD>(command.size());
    // On the heap: 64 KiB is much for a stack frame, and filling it first would cost every call.
    std::unique_ptr<BYTE[]> receive(new (std::nothrow) BYTE[receive_buffer_size]);
    if (!receive) return SCARD_E_NO_MEMORY;
    BYTE* buffer = receive.get();
    DWORD received = 0;
    LONG result;
    for (int attempt = 0;; ++attempt) {
        received = receive_buffer_size;
        if (masked) {
            log_printf("SCardTransmit(%X, %X, %s, %d, NULL, %X, %d)...", handle->hCard, pci, masked_text.c_str(),
                       length, static_cast<const void*>(buffer), received);
        } else {
            log_printf("SCardTransmit(%X, %X, %b, %d, NULL, %X, %d)...", handle->hCard, pci, bytes, length, length,
                       static_cast<const void*>(buffer), received);
        }
        result = call(pcsc_api.SCardTransmit, handle->hCard, pci, bytes, length,
                      static_cast<SCARD_IO_REQUEST*>(nullptr), buffer, &received);
        log_printf("SCardTransmit(%X)==%X", handle->hCard, result);
        if (attempt >= 5 || handle->dontDisconnect || !calls_for_recovery(result)) break;

        DWORD new_protocol = 0;
        LONG recovery;
        if (attempt == 0) {
            recovery = call(pcsc_api.SCardReconnect, handle->hCard, handle->shareMode, handle->protocol,
                            static_cast<DWORD>(SCARD_RESET_CARD), &new_protocol);
            log_printf("SCardReconnect(%X, ShareMode=%d, Protocol=%d)==%X", handle->hCard, handle->shareMode,
                       handle->protocol, recovery);
        } else {
            recovery = full_reconnect(handle, context, &new_protocol);
        }
        if (recovery != SCARD_S_SUCCESS) break;
        handle->protocol = new_protocol;
    }
    if (result != SCARD_S_SUCCESS) return result;
    received = std::min<DWORD>(received, receive_buffer_size);
    log_printf("\t- pbRecvBuffer==%b", static_cast<const BYTE*>(buffer), received);
    log_printf("\t- pcbRecvLength==%d", received);
    response->assign(reinterpret_cast<const char*>(buffer), received);
    return result;
}

LONG exchange(CardHandle* handle, std::string_view command, ContextOf context, ChainResult* result) {
    const LONG outcome = follow_chain(
        command,
        [&](std::string_view next, std::string* answer) -> long { return transmit(handle, next, context, answer); },
        result);
    if (outcome == SCARD_S_SUCCESS && result->rounds_exhausted) {
        log_caller_printf("pcsc_scardhandle_exchange", "still %X after %d GET RESPONSE rounds, answer left as it is",
                          result->sw, max_get_response_rounds);
    }
    return outcome;
}

LONG status(CardHandle* handle, bool no_recovery, CardStatus* out) {
    static const char status_line[] =
        "SCardStatus(%X, szReader, &cchReaderLen, &dwState, &dwProtocol, pbAtr, &cbAtrLen)==%X";
    StatusBuffers status;
    LONG result = status.query(handle->hCard);
    log_printf(status_line, handle->hCard, result);
    if (!no_recovery && (result == SCARD_W_RESET_CARD || result == SCARD_W_UNPOWERED_CARD)) {
        result = reconnect_leaving_card(handle);
        if (result != SCARD_S_SUCCESS) return result;
        result = status.query(handle->hCard);
        log_printf(status_line, handle->hCard, result);
    }
    if (result != SCARD_S_SUCCESS) return result;
    log_printf("\t- cchReaderLen==%d", status.reader_length);
    log_printf("\t- dwState==%x", status.state);
    log_printf("\t- dwProtocol==%x", status.protocol);
    log_printf("\t- pbAtr==%b", static_cast<const BYTE*>(status.atr), status.atr_length);
    log_printf("\t- cbAtrLen==%d", status.atr_length);
    out->reader.assign(status.reader, strnlen(status.reader, sizeof status.reader));
    out->state = status.state;
    out->protocol = status.protocol;
    out->atr.assign(reinterpret_cast<const char*>(status.atr), status.atr_length);
    return result;
}

LONG begin_transaction(CardHandle* handle) {
    if (handle->dontUseTransactions) {
        log_printf("SCardBeginTransaction(%X)==not using transactions", handle->hCard);
        return SCARD_S_SUCCESS;
    }
    if (handle->mutex != nullptr) {
        log_printf("pcsc_scardhandle_begintransaction: locking hcard mutex: %x",
                   static_cast<const void*>(handle->mutex.get()));
        handle->mutex->enter();
    }
    LONG result = call(pcsc_api.SCardBeginTransaction, handle->hCard);
    log_printf("SCardBeginTransaction(%X)==%X", handle->hCard, result);
    if (result == SCARD_W_RESET_CARD || result == SCARD_W_UNPOWERED_CARD || result == SCARD_E_NO_SMARTCARD) {
        result = reconnect_leaving_card(handle);
        if (result == SCARD_S_SUCCESS) {
            result = call(pcsc_api.SCardBeginTransaction, handle->hCard);
            log_printf("SCardBeginTransaction(%X - 2)==%X", handle->hCard, result);
        }
    }
    return result;
}

LONG end_transaction(CardHandle* handle, DWORD disposition) {
    if (handle->dontUseTransactions) {
        log_printf("SCardEndTransaction(%X)==not using transactions", handle->hCard);
        return SCARD_S_SUCCESS;
    }
    const LONG result = call(pcsc_api.SCardEndTransaction, handle->hCard, disposition);
    log_printf("SCardEndTransaction(%X, dwDisposition=%d)==%X", handle->hCard, disposition, result);
    if (handle->mutex != nullptr) {
        log_printf("pcsc_scardhandle_endtransaction: unlocking hcard mutex: %x",
                   static_cast<const void*>(handle->mutex.get()));
        handle->mutex->leave();
    }
    return result;
}

LONG disconnect(CardHandle* handle, DWORD disposition) {
    if (handle->dontDisconnect) {
        log_printf("SCardDisconnect(%X, %X)==Disconnect disabled", handle->hCard, disposition);
        return SCARD_S_SUCCESS;
    }
    const LONG result = call(pcsc_api.SCardDisconnect, handle->hCard, disposition);
    log_printf("SCardDisconnect(%X, %X)==%X", handle->hCard, disposition, result);
    if (result == SCARD_S_SUCCESS) handle->hCard = 0;
    return result;
}

LONG reconnect(CardHandle* handle, DWORD share_mode, DWORD protocols, DWORD initialization) {
    DWORD active = 0;
    const LONG result = call(pcsc_api.SCardReconnect, handle->hCard, share_mode, protocols, initialization, &active);
    log_printf("SCardReconnect(%X, ShareMode=%d, Protocol=%d)==%X", handle->hCard, handle->shareMode, protocols,
               result);
    if (result == SCARD_S_SUCCESS) handle->protocol = active;
    return result;
}

bool disable_transactions(CardHandle* handle, bool flag) {
    const bool previous = handle->dontUseTransactions;
    handle->dontUseTransactions = flag;
    if (flag != previous) log_printf("SCARDHANDLE(0x%x): Transactions %s", handle->hCard, on_off(flag));
    return previous;
}

bool transactions_disabled(const CardHandle& handle) {
    log_printf("SCARDHANDLE(0x%x): Transactions are: %s", handle.hCard, on_off(handle.dontUseTransactions));
    return handle.dontUseTransactions;
}

bool disable_disconnect(CardHandle* handle, bool flag) {
    const bool previous = handle->dontDisconnect;
    handle->dontDisconnect = flag;
    if (flag != previous) log_printf("SCARDHANDLE(0x%x): Disconnect %s", handle->hCard, on_off(flag));
    return previous;
}

bool disconnect_disabled(const CardHandle& handle) {
    log_printf("SCARDHANDLE(0x%x): Disconnect is: %s", handle.hCard, on_off(handle.dontDisconnect));
    return handle.dontDisconnect;
}

bool collect_handle(CardHandle* handle) {
    bool disconnected = false;
    if (handle->hCard != 0) {
        const DWORD disposition = SCARD_LEAVE_CARD;
        if (handle->dontDisconnect) {
            log_printf("SCardDisconnect(%X, %X)==Disconnect disabled", handle->hCard, disposition);
        } else {
            const LONG result = call(pcsc_api.SCardDisconnect, handle->hCard, disposition);
            log_printf("SCardDisconnect(%X, %X)==%X", handle->hCard, disposition, result);
            handle->hCard = 0;
            disconnected = true;
        }
    }
    return disconnected;
}

}  // namespace kvx::pcsc
