// The simulated PC/SC resource manager: contexts, readers, card handles and injected faults,
// behind methods shaped like the PC/SC entry points (pcsc-lite's types and result codes).
// The exported library forwards each entry point to one instance; tests drive it directly.
#pragma once
#include "simreader/card.h"
#include "simreader/card_description.h"

#include "build_settings.h"

#include <winscard.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kvx::simreader {

// The marker in pvReserved1 that asks for the handshake instead of a plain context.
inline constexpr uintptr_t kHandshakeMarker = 0x80000001;
inline constexpr LONG kErrorIoDevice = 1117;  // the Windows error the recovery rules know
// One byte more than the largest extended-length answer (65,536 data bytes and the status word):
// no receive buffer sized for real cards holds it.
inline constexpr size_t kOversizeAnswer = 65539;

struct SimulatorOptions {
    settings::KeyShares handshake_key = {};  // joined only to answer a handshake
    std::function<uint64_t()> now_ms;        // monotonic milliseconds; defaults to the steady clock
    RandomSource random;                     // defaults to getrandom
    unsigned poll_interval_ms = 5;           // how often a waiting SCardGetStatusChange looks again
};

class Simulator {
public:
    Simulator(Description description, SimulatorOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    LONG EstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
    LONG ReleaseContext(SCARDCONTEXT context);
    LONG IsValidContext(SCARDCONTEXT context);
    LONG ListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readers_length);
    LONG ListReaderGroups(SCARDCONTEXT context, LPSTR groups, LPDWORD groups_length);
    LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD share_mode, DWORD preferred_protocols, LPSCARDHANDLE card,
                 LPDWORD active_protocol);
    LONG Reconnect(SCARDHANDLE card, DWORD share_mode, DWORD preferred_protocols, DWORD initialization,
                   LPDWORD active_protocol);
    LONG Disconnect(SCARDHANDLE card, DWORD disposition);
    LONG BeginTransaction(SCARDHANDLE card);
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition);
    LONG Status(SCARDHANDLE card, LPSTR reader_name, LPDWORD reader_length, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                LPDWORD atr_length);
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states, DWORD count);
    LONG Control(SCARDHANDLE card, DWORD code, LPCVOID send, DWORD send_length, LPVOID receive, DWORD receive_length,
                 LPDWORD returned);
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send, DWORD send_length,
                  SCARD_IO_REQUEST* receive_pci, LPBYTE receive, LPDWORD receive_length);
    LONG Cancel(SCARDCONTEXT context);
    LONG GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD value_length);
    LONG SetAttrib(SCARDHANDLE card, DWORD attribute, LPCBYTE value, DWORD value_length);

    // Calls made so far to one entry point (the handshake not counted).
    uint64_t calls(EntryPoint entry) const;

private:
    struct Reader {
        const ReaderSetup* setup = nullptr;
        bool removed = false;
        bool card_seen = false;  // a `card after` card has appeared
        bool powered = false;
        uint32_t events = 0;                        // card insertions and removals, reported in the upper 16 bits
        DWORD protocol = SCARD_PROTOCOL_UNDEFINED;  // negotiated with the card until it loses power
        CardState card;
        SCARDHANDLE transaction_owner = 0;
        unsigned transaction_depth = 0;
    };
    struct Handle {
        SCARDCONTEXT context;
        size_t reader;
        DWORD share_mode;
        DWORD protocol;
        LONG warning = SCARD_S_SUCCESS;  // what the card's reset or power loss left for this handle
    };
    struct Context {
        unsigned waiting = 0;  // SCardGetStatusChange calls now waiting on it
        bool cancelled = false;
    };
    enum class CardReady { Yes, Absent, Powering };

    const Fault* fault_for(EntryPoint entry);
    LONG inject(const Fault& fault, size_t reader);
    LONG reader_fault(EntryPoint entry, size_t reader);  // 0 when no fault is due
    void update_clock();
    CardReady card_ready(const Reader& reader) const;
    Handle* find_handle(SCARDHANDLE card);
    LONG usable_handle(SCARDHANDLE card, Handle** handle);
    size_t reader_index(LPCSTR name) const;
    LONG negotiate(const Reader& reader, DWORD share_mode, DWORD preferred, DWORD* protocol) const;
    bool sharing_allows(size_t reader, DWORD share_mode, SCARDHANDLE self) const;
    void release_transaction(Reader& reader);
    void wait_for_transaction(std::unique_lock<std::mutex>& lock, size_t reader, SCARDHANDLE self);
    void card_state_lost(size_t reader, SCARDHANDLE self, LONG warning_for_others);
    void power_cycle(size_t reader, SCARDHANDLE self, LONG warning_for_others);
    LONG apply_disposition(size_t reader, SCARDHANDLE self, DWORD disposition);
    void drop_handle(SCARDHANDLE card);
    DWORD event_state(const Reader& reader) const;
    // True when one of them changed; the reader list counts as changed when a reader went away
    // since the call began (list_events then).
    bool evaluate(SCARD_READERSTATE* states, DWORD count, uint32_t list_events);
    LONG wait_for_change(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states, DWORD count,
                         uint32_t list_events);

    Description description_;
    SimulatorOptions options_;
    uint64_t start_ms_;
    mutable std::mutex mutex_;
    std::condition_variable transaction_ended_;
    std::vector<Reader> readers_;
    uint32_t reader_list_events_ = 0;  // readers that went away
    std::map<SCARDCONTEXT, Context> contexts_;
    std::map<SCARDHANDLE, Handle> handles_;
    SCARDCONTEXT next_context_;
    SCARDHANDLE next_handle_;
    std::array<uint64_t, kEntryPointCount> calls_{};
};

// Fills a caller's buffer in the pcsc-lite way: NULL buffer asks for the length, SCARD_AUTOALLOCATE
// hands out memory for SCardFreeMemory, a short buffer gives SCARD_E_INSUFFICIENT_BUFFER.
LONG copy_out(const void* data, size_t size, void* buffer, LPDWORD buffer_length);

const char* result_text(LONG result);

}  // namespace kvx::simreader
