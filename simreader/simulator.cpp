#include "simreader/simulator.h"

#include "crypto/built_in_keys.h"
#include "crypto/secret.h"
#include "crypto/triple_des.h"
#include "platform/random.h"

#include <reader.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace kvx::simreader {
namespace {

constexpr size_t kNoReader = SIZE_MAX;
constexpr DWORD kStatePowered = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
constexpr const char kPnpNotification[] = "\\\\?PnP?\\Notification";
constexpr const char kDefaultGroups[] = "SCard$DefaultReaders\0";  // with the literal's NUL: two

uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void system_random(uint8_t* buffer, size_t size) {
    // No entropy at all: nothing sensible to hand a card as its challenge.
    if (!os_random_bytes(buffer, size)) std::abort();
}

bool valid_disposition(DWORD disposition) { return disposition <= SCARD_EJECT_CARD; }
bool valid_share_mode(DWORD mode) { return mode >= SCARD_SHARE_EXCLUSIVE && mode <= SCARD_SHARE_DIRECT; }

void handshake_answer(const settings::KeyShares& shares, uint8_t block[8]) {
    // The MAC of exactly one block is one 3DES encryption under K1, K2, K3.
    JoinedKey joined(shares);
    const uint8_t* key = joined.data();
    TripleDesContext context;
    TripleDes_setup(&context, key, key + 8, key + 16);
    TripleDes_encrypt_block(&context, block, block);
    wipe(&context, sizeof context);
}

}  // namespace

LONG copy_out(const void* data, size_t size, void* buffer, LPDWORD buffer_length) {
    if (!buffer_length) return SCARD_E_INVALID_PARAMETER;
    if (*buffer_length == SCARD_AUTOALLOCATE) {
        if (!buffer) return SCARD_E_INVALID_PARAMETER;
        void* memory = std::malloc(size ? size : 1);
        if (!memory) return SCARD_E_NO_MEMORY;
        std::memcpy(memory, data, size);
        *static_cast<void**>(buffer) = memory;
        *buffer_length = static_cast<DWORD>(size);
        return SCARD_S_SUCCESS;
    }
    if (buffer && *buffer_length < size) {
        *buffer_length = static_cast<DWORD>(size);
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (buffer) std::memcpy(buffer, data, size);
    *buffer_length = static_cast<DWORD>(size);
    return SCARD_S_SUCCESS;
}

Simulator::Simulator(Description description, SimulatorOptions options)
    : description_(std::move(description)), options_(std::move(options)) {
    if (!options_.now_ms) options_.now_ms = steady_ms;
    if (!options_.random) options_.random = system_random;
    start_ms_ = options_.now_ms();
    next_context_ = 0x6B5C0001;
    next_handle_ = 0x3A4D0001;
    for (const ReaderSetup& setup : description_.readers) {
        Reader reader;
        reader.setup = &setup;
        reader.powered = setup.presence == CardPresence::Present;
        // pcscd counts the insertion of a card that is there when it starts.
        reader.events = setup.presence == CardPresence::Present ? 1 : 0;
        reader.card = initial_card_state(setup);
        readers_.push_back(reader);
    }
}

Simulator::~Simulator() { wipe(&options_.handshake_key, sizeof options_.handshake_key); }

uint64_t Simulator::calls(EntryPoint entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[static_cast<size_t>(entry)];
}

// Counts the call and returns the first fault of the description that it triggers.
const Fault* Simulator::fault_for(EntryPoint entry) {
    uint64_t call = ++calls_[static_cast<size_t>(entry)];
    for (const Fault& fault : description_.faults) {
        if (fault.entry == entry && call >= fault.first_call && call <= fault.last_call) return &fault;
    }
    return nullptr;
}

LONG Simulator::inject(const Fault& fault, size_t reader) {
    Reader* target = reader == kNoReader ? nullptr : &readers_[reader];
    switch (fault.kind) {
    case FaultKind::Reset:
        if (target && card_ready(*target) == CardReady::Yes) card_state_lost(reader, 0, SCARD_W_RESET_CARD);
        return SCARD_W_RESET_CARD;
    case FaultKind::Unpowered:
        if (target && card_ready(*target) == CardReady::Yes) {
            card_state_lost(reader, 0, SCARD_W_UNPOWERED_CARD);
            target->powered = false;
        }
        return SCARD_W_UNPOWERED_CARD;
    case FaultKind::Removed:
        if (target && !target->removed) {
            target->removed = true;
            target->events++;
            reader_list_events_++;
            release_transaction(*target);
        }
        return SCARD_E_READER_UNAVAILABLE;
    case FaultKind::NoCard:
        return SCARD_E_NO_SMARTCARD;
    case FaultKind::Protocol:
        return SCARD_E_PROTO_MISMATCH;
    case FaultKind::Io:
        return kErrorIoDevice;
    case FaultKind::Oversize:
        break;  // changes the card's answer, not the call's result
    }
    return SCARD_S_SUCCESS;
}

LONG Simulator::reader_fault(EntryPoint entry, size_t reader) {
    const Fault* fault = fault_for(entry);
    if (!fault || fault->kind == FaultKind::Oversize) return SCARD_S_SUCCESS;
    return inject(*fault, reader);
}

void Simulator::update_clock() {
    uint64_t elapsed = options_.now_ms() - start_ms_;
    for (Reader& reader : readers_) {
        const ReaderSetup& setup = *reader.setup;
        if (setup.presence == CardPresence::Later && !reader.card_seen && elapsed >= setup.appear_after_ms) {
            reader.card_seen = true;
            reader.powered = true;
            reader.events++;
        }
    }
}

Simulator::CardReady Simulator::card_ready(const Reader& reader) const {
    switch (reader.setup->presence) {
    case CardPresence::Present:
        return CardReady::Yes;
    case CardPresence::Absent:
        return CardReady::Absent;
    case CardPresence::Later:
        if (reader.card_seen) return CardReady::Yes;
        return reader.setup->empty_until_appear ? CardReady::Absent : CardReady::Powering;
    }
    return CardReady::Absent;
}

Simulator::Handle* Simulator::find_handle(SCARDHANDLE card) {
    auto found = handles_.find(card);
    return found == handles_.end() ? nullptr : &found->second;
}

LONG Simulator::usable_handle(SCARDHANDLE card, Handle** handle) {
    *handle = find_handle(card);
    if (!*handle) return SCARD_E_INVALID_HANDLE;
    if (readers_[(*handle)->reader].removed) return SCARD_E_READER_UNAVAILABLE;
    return (*handle)->warning;
}

size_t Simulator::reader_index(LPCSTR name) const {
    for (size_t i = 0; i < readers_.size(); ++i) {
        if (!readers_[i].removed && readers_[i].setup->name == name) return i;
    }
    return kNoReader;
}

LONG Simulator::negotiate(const Reader& reader, DWORD share_mode, DWORD preferred, DWORD* protocol) const {
    if (share_mode == SCARD_SHARE_DIRECT) {
        // A direct connection negotiates nothing: it sees the protocol the card runs, if any.
        *protocol = card_ready(reader) == CardReady::Yes ? reader.protocol : SCARD_PROTOCOL_UNDEFINED;
        return SCARD_S_SUCCESS;
    }
    bool t1 = (preferred & SCARD_PROTOCOL_T1) && reader.setup->offers_t1;
    bool t0 = (preferred & SCARD_PROTOCOL_T0) && reader.setup->offers_t0;
    if (!t0 && !t1) return SCARD_E_PROTO_MISMATCH;
    *protocol = t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

bool Simulator::sharing_allows(size_t reader, DWORD share_mode, SCARDHANDLE self) const {
    for (const auto& [id, handle] : handles_) {
        if (id == self || handle.reader != reader) continue;
        if (share_mode == SCARD_SHARE_EXCLUSIVE || handle.share_mode == SCARD_SHARE_EXCLUSIVE) return false;
    }
    return true;
}

void Simulator::release_transaction(Reader& reader) {
    reader.transaction_owner = 0;
    reader.transaction_depth = 0;
    transaction_ended_.notify_all();
}

// pcscd makes every other handle wait while one holds the card's transaction: its status,
// connections and commands go on when the transaction ends (or its holder goes away).
void Simulator::wait_for_transaction(std::unique_lock<std::mutex>& lock, size_t reader, SCARDHANDLE self) {
    transaction_ended_.wait(lock, [&] {
        const Reader& target = readers_[reader];
        return target.removed || target.transaction_owner == 0 || target.transaction_owner == self;
    });
}

// The card's state is gone: the PIN is no longer verified, a transaction of another handle
// ends, and every other handle holds the warning until it reconnects. self 0 means nobody.
void Simulator::card_state_lost(size_t reader, SCARDHANDLE self, LONG warning_for_others) {
    Reader& target = readers_[reader];
    end_session(target.card);
    target.protocol = SCARD_PROTOCOL_UNDEFINED;
    if (target.transaction_owner != self) release_transaction(target);
    for (auto& [id, handle] : handles_) {
        if (id != self && handle.reader == reader && handle.warning == SCARD_S_SUCCESS) {
            handle.warning = warning_for_others;
        }
    }
}

// A warm or cold reset: self gets a fresh, powered card.
void Simulator::power_cycle(size_t reader, SCARDHANDLE self, LONG warning_for_others) {
    card_state_lost(reader, self, warning_for_others);
    readers_[reader].powered = true;
}

LONG Simulator::apply_disposition(size_t reader, SCARDHANDLE self, DWORD disposition) {
    Reader& target = readers_[reader];
    if (target.removed || card_ready(target) != CardReady::Yes) return SCARD_S_SUCCESS;
    if (disposition == SCARD_RESET_CARD) {
        power_cycle(reader, self, SCARD_W_RESET_CARD);
    } else if (disposition == SCARD_UNPOWER_CARD || disposition == SCARD_EJECT_CARD) {
        card_state_lost(reader, self, SCARD_W_UNPOWERED_CARD);
        target.powered = false;
    }
    return SCARD_S_SUCCESS;
}

void Simulator::drop_handle(SCARDHANDLE card) {
    auto found = handles_.find(card);
    if (found == handles_.end()) return;
    Reader& reader = readers_[found->second.reader];
    if (reader.transaction_owner == card) release_transaction(reader);
    handles_.erase(found);
}

DWORD Simulator::event_state(const Reader& reader) const {
    DWORD state = static_cast<DWORD>(reader.events & 0xFFFF) << 16;
    CardReady ready = card_ready(reader);
    if (ready == CardReady::Absent) return state | SCARD_STATE_EMPTY;
    // A card still powering up is present and unpowered, with no ATR yet.
    state |= SCARD_STATE_PRESENT;
    if (ready == CardReady::Powering || !reader.powered) state |= SCARD_STATE_UNPOWERED;
    size_t index = static_cast<size_t>(&reader - readers_.data());
    for (const auto& [id, handle] : handles_) {
        if (handle.reader != index) continue;
        state |= SCARD_STATE_INUSE;
        if (handle.share_mode == SCARD_SHARE_EXCLUSIVE) state |= SCARD_STATE_EXCLUSIVE;
    }
    return state;
}

LONG Simulator::EstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool handshake = reinterpret_cast<uintptr_t>(reserved1) == kHandshakeMarker;
    if (!handshake) {
        if (LONG fault = reader_fault(EntryPoint::EstablishContext, kNoReader)) return fault;
    }
    if (!context) return SCARD_E_INVALID_PARAMETER;
    if (scope > SCARD_SCOPE_GLOBAL) return SCARD_E_INVALID_VALUE;
    if (handshake) {
        // pcsc-lite declares the reserved words const; the handshake writes its answer there.
        auto* exchange = static_cast<uint8_t*>(const_cast<void*>(reserved2));
        if (!exchange) return SCARD_E_INVALID_PARAMETER;
        switch (description_.handshake) {
        case HandshakeMode::Fail:
            return SCARD_F_INTERNAL_ERROR;
        case HandshakeMode::Unchanged:
            break;
        case HandshakeMode::Answer:
            handshake_answer(options_.handshake_key, exchange);
            break;
        case HandshakeMode::Wrong:
            handshake_answer(options_.handshake_key, exchange);
            exchange[7] ^= 0x01;
            break;
        }
    }
    SCARDCONTEXT id = next_context_++;
    contexts_[id] = Context{};
    *context = id;
    return SCARD_S_SUCCESS;
}

LONG Simulator::ReleaseContext(SCARDCONTEXT context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (LONG fault = reader_fault(EntryPoint::ReleaseContext, kNoReader)) return fault;
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    std::vector<SCARDHANDLE> owned;
    for (const auto& [id, handle] : handles_) {
        if (handle.context == context) owned.push_back(id);
    }
    for (SCARDHANDLE id : owned) drop_handle(id);
    contexts_.erase(context);
    return SCARD_S_SUCCESS;
}

LONG Simulator::IsValidContext(SCARDCONTEXT context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (LONG fault = reader_fault(EntryPoint::IsValidContext, kNoReader)) return fault;
    return contexts_.count(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG Simulator::ListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD readers_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_clock();
    if (LONG fault = reader_fault(EntryPoint::ListReaders, kNoReader)) return fault;
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    if (!readers_length) return SCARD_E_INVALID_PARAMETER;
    std::string names;
    for (const Reader& reader : readers_) {
        if (reader.removed) continue;
        names += reader.setup->name;
        names += '\0';
    }
    if (names.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    names += '\0';
    return copy_out(names.data(), names.size(), readers, readers_length);
}

LONG Simulator::ListReaderGroups(SCARDCONTEXT context, LPSTR groups, LPDWORD groups_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (LONG fault = reader_fault(EntryPoint::ListReaderGroups, kNoReader)) return fault;
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    return copy_out(kDefaultGroups, sizeof kDefaultGroups, groups, groups_length);
}

LONG Simulator::Connect(SCARDCONTEXT context, LPCSTR reader_name, DWORD share_mode, DWORD preferred, LPSCARDHANDLE card,
                        LPDWORD active_protocol) {
    std::unique_lock<std::mutex> lock(mutex_);
    update_clock();
    size_t index = reader_name ? reader_index(reader_name) : kNoReader;
    if (LONG fault = reader_fault(EntryPoint::Connect, index)) return fault;
    if (index != kNoReader) wait_for_transaction(lock, index, 0);
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    if (!reader_name || !card || !active_protocol) return SCARD_E_INVALID_PARAMETER;
    if (index == kNoReader || readers_[index].removed) return SCARD_E_UNKNOWN_READER;
    if (!valid_share_mode(share_mode)) return SCARD_E_INVALID_VALUE;
    Reader& reader = readers_[index];
    if (share_mode != SCARD_SHARE_DIRECT) {
        CardReady ready = card_ready(reader);
        if (ready == CardReady::Absent) return SCARD_E_NO_SMARTCARD;
        if (ready == CardReady::Powering) return SCARD_E_NOT_READY;
    }
    if (!sharing_allows(index, share_mode, 0)) return SCARD_E_SHARING_VIOLATION;
    DWORD protocol = 0;
    if (LONG result = negotiate(reader, share_mode, preferred, &protocol)) return result;
    SCARDHANDLE id = next_handle_++;
    if (card_ready(reader) == CardReady::Yes && !reader.powered) power_cycle(index, id, SCARD_W_RESET_CARD);
    if (share_mode != SCARD_SHARE_DIRECT) reader.protocol = protocol;
    handles_[id] = Handle{context, index, share_mode, protocol};
    *card = id;
    *active_protocol = protocol;
    return SCARD_S_SUCCESS;
}

LONG Simulator::Reconnect(SCARDHANDLE card, DWORD share_mode, DWORD preferred, DWORD initialization,
                          LPDWORD active_protocol) {
    std::unique_lock<std::mutex> lock(mutex_);
    update_clock();
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::Reconnect, handle ? handle->reader : kNoReader)) return fault;
    if (handle) wait_for_transaction(lock, handle->reader, card);
    handle = find_handle(card);
    if (!handle) return SCARD_E_INVALID_HANDLE;
    if (!active_protocol) return SCARD_E_INVALID_PARAMETER;
    if (!valid_share_mode(share_mode) || !valid_disposition(initialization)) return SCARD_E_INVALID_VALUE;
    Reader& reader = readers_[handle->reader];
    if (reader.removed) return SCARD_E_READER_UNAVAILABLE;
    if (share_mode != SCARD_SHARE_DIRECT && card_ready(reader) != CardReady::Yes) return SCARD_E_NO_SMARTCARD;
    if (!sharing_allows(handle->reader, share_mode, card)) return SCARD_E_SHARING_VIOLATION;
    DWORD protocol = 0;
    if (LONG result = negotiate(reader, share_mode, preferred, &protocol)) return result;
    if (card_ready(reader) == CardReady::Yes && (initialization != SCARD_LEAVE_CARD || !reader.powered)) {
        // Whatever the initialisation, the card is powered again afterwards.
        power_cycle(handle->reader, card, SCARD_W_RESET_CARD);
        if (share_mode == SCARD_SHARE_DIRECT) protocol = SCARD_PROTOCOL_UNDEFINED;
    }
    if (share_mode != SCARD_SHARE_DIRECT) reader.protocol = protocol;
    handle->warning = SCARD_S_SUCCESS;
    handle->share_mode = share_mode;
    handle->protocol = protocol;
    *active_protocol = protocol;
    return SCARD_S_SUCCESS;
}

LONG Simulator::Disconnect(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::Disconnect, handle ? handle->reader : kNoReader)) return fault;
    if (!handle) return SCARD_E_INVALID_HANDLE;
    if (!valid_disposition(disposition)) return SCARD_E_INVALID_VALUE;
    apply_disposition(handle->reader, card, disposition);
    drop_handle(card);
    return SCARD_S_SUCCESS;
}

LONG Simulator::BeginTransaction(SCARDHANDLE card) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::BeginTransaction, handle ? handle->reader : kNoReader)) return fault;
    if (LONG result = usable_handle(card, &handle)) return result;
    Reader& reader = readers_[handle->reader];
    // A second application would wait here; one process with two handles would wait forever.
    if (reader.transaction_owner != 0 && reader.transaction_owner != card) return SCARD_E_SHARING_VIOLATION;
    reader.transaction_owner = card;
    reader.transaction_depth++;
    return SCARD_S_SUCCESS;
}

LONG Simulator::EndTransaction(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::EndTransaction, handle ? handle->reader : kNoReader)) return fault;
    if (LONG result = usable_handle(card, &handle)) return result;
    if (!valid_disposition(disposition)) return SCARD_E_INVALID_VALUE;
    Reader& reader = readers_[handle->reader];
    if (reader.transaction_owner == 0) return SCARD_E_NOT_TRANSACTED;
    if (reader.transaction_owner != card) return SCARD_E_SHARING_VIOLATION;
    if (--reader.transaction_depth == 0) release_transaction(reader);
    return apply_disposition(handle->reader, card, disposition);
}

LONG Simulator::Status(SCARDHANDLE card, LPSTR reader_name, LPDWORD reader_length, LPDWORD state, LPDWORD protocol,
                       LPBYTE atr, LPDWORD atr_length) {
    std::unique_lock<std::mutex> lock(mutex_);
    update_clock();
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::Status, handle ? handle->reader : kNoReader)) return fault;
    if (handle) wait_for_transaction(lock, handle->reader, card);
    if (LONG result = usable_handle(card, &handle)) return result;
    const Reader& reader = readers_[handle->reader];
    bool ready = card_ready(reader) == CardReady::Yes;
    LONG result = SCARD_S_SUCCESS;
    if (reader_length) {
        const std::string& name = reader.setup->name;
        result = copy_out(name.c_str(), name.size() + 1, reader_name, reader_length);
    }
    // As in pcscd, the upper 16 bits count the reader's card events.
    if (state) *state = (ready ? kStatePowered : SCARD_ABSENT) | static_cast<DWORD>(reader.events & 0xFFFF) << 16;
    if (protocol) *protocol = handle->protocol;
    if (atr_length) {
        const Bytes& bytes = reader.setup->atr;
        LONG atr_result = copy_out(bytes.data(), ready ? bytes.size() : 0, atr, atr_length);
        if (result == SCARD_S_SUCCESS) result = atr_result;
    }
    return result;
}

bool Simulator::evaluate(SCARD_READERSTATE* states, DWORD count, uint32_t list_events) {
    bool changed = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& entry = states[i];
        DWORD current = entry.dwCurrentState;
        if (current & SCARD_STATE_IGNORE) continue;
        DWORD event;
        size_t index = entry.szReader ? reader_index(entry.szReader) : kNoReader;
        if (entry.szReader && std::strcmp(entry.szReader, kPnpNotification) == 0) {
            // Only a change of the reader list during this call is news, as with pcscd.
            event = 0;
            if (reader_list_events_ != list_events)
                event = static_cast<DWORD>(reader_list_events_ & 0xFFFF) << 16 | SCARD_STATE_CHANGED;
        } else if (index == kNoReader) {
            event = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
            entry.cbAtr = 0;
        } else {
            const Reader& reader = readers_[index];
            event = event_state(reader);
            bool with_atr = card_ready(reader) == CardReady::Yes;
            const Bytes& atr = reader.setup->atr;
            entry.cbAtr = with_atr ? static_cast<DWORD>(atr.size()) : 0;
            if (with_atr) std::memcpy(entry.rgbAtr, atr.data(), atr.size());
            // The event counter counts only when the caller passes one back.
            constexpr DWORD kFlags = SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
            bool differs = ((current ^ event) & 0xFFFF & ~kFlags) != 0 ||
                           ((current >> 16) != 0 && (current >> 16) != (event >> 16));
            if (differs) event |= SCARD_STATE_CHANGED;
        }
        entry.dwEventState = event;
        changed = changed || (event & SCARD_STATE_CHANGED);
    }
    return changed;
}

LONG Simulator::GetStatusChange(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states, DWORD count) {
    uint32_t list_events = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t first = kNoReader;
        for (DWORD i = 0; states && i < count && first == kNoReader; ++i) {
            if (states[i].szReader) first = reader_index(states[i].szReader);
        }
        if (LONG fault = reader_fault(EntryPoint::GetStatusChange, first)) return fault;
        auto found = contexts_.find(context);
        if (found == contexts_.end()) return SCARD_E_INVALID_HANDLE;
        if (count > 0 && !states) return SCARD_E_INVALID_PARAMETER;
        for (DWORD i = 0; i < count; ++i) {
            SCARD_READERSTATE& entry = states[i];
            if ((entry.dwCurrentState & SCARD_STATE_IGNORE) || !entry.szReader) continue;
            if (std::strcmp(entry.szReader, kPnpNotification) != 0 && reader_index(entry.szReader) == kNoReader) {
                entry.dwEventState = 0;
                return SCARD_E_UNKNOWN_READER;
            }
        }
        found->second.waiting++;
        list_events = reader_list_events_;
    }
    LONG result = wait_for_change(context, timeout_ms, states, count, list_events);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = contexts_.find(context);
    if (found != contexts_.end() && --found->second.waiting == 0) found->second.cancelled = false;
    return result;
}

LONG Simulator::wait_for_change(SCARDCONTEXT context, DWORD timeout_ms, SCARD_READERSTATE* states, DWORD count,
                                uint32_t list_events) {
    uint64_t started = options_.now_ms();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            update_clock();
            auto found = contexts_.find(context);
            if (found == contexts_.end()) return SCARD_E_INVALID_HANDLE;
            if (found->second.cancelled) return SCARD_E_CANCELLED;
            if (evaluate(states, count, list_events)) return SCARD_S_SUCCESS;
        }
        uint64_t waited = options_.now_ms() - started;
        if (timeout_ms != INFINITE && waited >= timeout_ms) return SCARD_E_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.poll_interval_ms));
    }
}

LONG Simulator::Control(SCARDHANDLE card, DWORD code, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD returned) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::Control, handle ? handle->reader : kNoReader)) return fault;
    if (LONG result = usable_handle(card, &handle)) return result;
    // No features: the simulated readers have no PIN pad.
    if (code != CM_IOCTL_GET_FEATURE_REQUEST) return SCARD_E_UNSUPPORTED_FEATURE;
    if (!returned) return SCARD_E_INVALID_PARAMETER;
    *returned = 0;
    return SCARD_S_SUCCESS;
}

LONG Simulator::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send, DWORD send_length,
                         SCARD_IO_REQUEST* receive_pci, LPBYTE receive, LPDWORD receive_length) {
    std::unique_lock<std::mutex> lock(mutex_);
    Handle* handle = find_handle(card);
    const Fault* fault = fault_for(EntryPoint::Transmit);
    if (fault && fault->kind != FaultKind::Oversize) return inject(*fault, handle ? handle->reader : kNoReader);
    if (handle) wait_for_transaction(lock, handle->reader, card);
    if (LONG result = usable_handle(card, &handle)) return result;
    if (!send_pci || !send || send_length == 0 || !receive || !receive_length) return SCARD_E_INVALID_PARAMETER;
    if (send_length > MAX_BUFFER_SIZE_EXTENDED) return SCARD_E_INSUFFICIENT_BUFFER;
    if (handle->protocol == SCARD_PROTOCOL_UNDEFINED || send_pci->dwProtocol != handle->protocol) {
        return SCARD_E_PROTO_MISMATCH;
    }
    Reader& reader = readers_[handle->reader];
    Bytes answer;
    if (fault) {
        answer.assign(kOversizeAnswer - 2, 0x5A);
        answer.push_back(0x90);
        answer.push_back(0x00);
    } else {
        answer = card_answer(*reader.setup, reader.card, send, send_length, options_.random);
    }
    if (answer.size() > *receive_length) {
        *receive_length = static_cast<DWORD>(answer.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(receive, answer.data(), answer.size());
    *receive_length = static_cast<DWORD>(answer.size());
    if (receive_pci) {
        receive_pci->dwProtocol = handle->protocol;
        receive_pci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    return SCARD_S_SUCCESS;
}

LONG Simulator::Cancel(SCARDCONTEXT context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (LONG fault = reader_fault(EntryPoint::Cancel, kNoReader)) return fault;
    auto found = contexts_.find(context);
    if (found == contexts_.end()) return SCARD_E_INVALID_HANDLE;
    if (found->second.waiting > 0) found->second.cancelled = true;
    return SCARD_S_SUCCESS;
}

LONG Simulator::GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD value_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::GetAttrib, handle ? handle->reader : kNoReader)) return fault;
    if (LONG result = usable_handle(card, &handle)) return result;
    const Reader& reader = readers_[handle->reader];
    static constexpr char kVendor[] = "kvx";
    switch (attribute) {
    case SCARD_ATTR_ATR_STRING: {
        size_t size = card_ready(reader) == CardReady::Yes ? reader.setup->atr.size() : 0;
        return copy_out(reader.setup->atr.data(), size, value, value_length);
    }
    case SCARD_ATTR_DEVICE_FRIENDLY_NAME_A:
    case SCARD_ATTR_DEVICE_SYSTEM_NAME_A:
        return copy_out(reader.setup->name.c_str(), reader.setup->name.size() + 1, value, value_length);
    case SCARD_ATTR_VENDOR_NAME:
        return copy_out(kVendor, sizeof kVendor, value, value_length);
    default:
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
}

LONG Simulator::SetAttrib(SCARDHANDLE card, DWORD, LPCBYTE, DWORD) {
    std::lock_guard<std::mutex> lock(mutex_);
    Handle* handle = find_handle(card);
    if (LONG fault = reader_fault(EntryPoint::SetAttrib, handle ? handle->reader : kNoReader)) return fault;
    if (LONG result = usable_handle(card, &handle)) return result;
    return SCARD_E_UNSUPPORTED_FEATURE;
}

const char* result_text(LONG result) {
    switch (result) {
    case SCARD_S_SUCCESS:
        return "Command successful.";
    case SCARD_F_INTERNAL_ERROR:
        return "Internal error.";
    case SCARD_E_CANCELLED:
        return "Command cancelled.";
    case SCARD_E_INVALID_HANDLE:
        return "Invalid handle.";
    case SCARD_E_INVALID_PARAMETER:
        return "Invalid parameter given.";
    case SCARD_E_NO_MEMORY:
        return "Not enough memory.";
    case SCARD_E_INSUFFICIENT_BUFFER:
        return "Insufficient buffer.";
    case SCARD_E_UNKNOWN_READER:
        return "Unknown reader specified.";
    case SCARD_E_TIMEOUT:
        return "Command timeout.";
    case SCARD_E_SHARING_VIOLATION:
        return "Sharing violation.";
    case SCARD_E_NO_SMARTCARD:
        return "No smart card inserted.";
    case SCARD_E_PROTO_MISMATCH:
        return "Card protocol mismatch.";
    case SCARD_E_NOT_READY:
        return "Subsystem not ready.";
    case SCARD_E_INVALID_VALUE:
        return "Invalid value given.";
    case SCARD_E_NOT_TRANSACTED:
        return "Transaction failed.";
    case SCARD_E_READER_UNAVAILABLE:
        return "Reader is unavailable.";
    case SCARD_E_UNSUPPORTED_FEATURE:
        return "Feature not supported.";
    case SCARD_E_NO_READERS_AVAILABLE:
        return "Cannot find a smart card reader.";
    case SCARD_W_UNPOWERED_CARD:
        return "Card is unpowered.";
    case SCARD_W_RESET_CARD:
        return "Card was reset.";
    case SCARD_W_REMOVED_CARD:
        return "Card was removed.";
    case kErrorIoDevice:
        return "I/O device error.";
    default:
        return "Unknown error.";
    }
}

}  // namespace kvx::simreader
