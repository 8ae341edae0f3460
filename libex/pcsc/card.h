// Reader contexts and card handles over the process's PcscApi: each operation is one logged
// PC/SC call, plus the recoveries from a card that was reset, lost power or went missing.
// No Lua here; the script library wraps these.
#pragma once
#include <winscard.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libex/pcsc/apdu_chain.h"

namespace kvx::pcsc {

// A PC/SC result as scripts see it: the low 32 bits, signed (0x8010000C is -2146435060).
inline int32_t script_code(LONG result) { return static_cast<int32_t>(static_cast<uint32_t>(result)); }

// The recursive lock a handle may own, held from begintransaction to endtransaction. The
// depth lets an unmatched endtransaction, or a collection while held, leave it sound.
class HandleMutex {
public:
    ~HandleMutex();
    void enter();
    void leave();

private:
    std::recursive_mutex mutex_;
    unsigned depth_ = 0;
};

struct CardHandle {
    SCARDHANDLE hCard = 0;
    DWORD protocol = 0;
    DWORD shareMode = 0;
    bool dontUseTransactions = false;
    bool dontDisconnect = false;
    std::unique_ptr<HandleMutex> mutex;
};

// The context a handle was connected through, as its caller knows it when the operation starts;
// none when the handle has no context any more.
using ContextOf = std::optional<SCARDCONTEXT>;

struct CardStatus {
    std::string reader;
    DWORD state = 0;
    DWORD protocol = 0;
    std::string atr;
};

LONG establish_context(DWORD scope, SCARDCONTEXT* context);
// Releases a non-zero context; the context becomes 0 only on success.
LONG release_context(SCARDCONTEXT* context);
LONG list_readers(SCARDCONTEXT context, std::vector<std::string>* names);
// Splits a double-zero-terminated multi-string of the given length (terminators included).
std::vector<std::string> split_multi_string(const char* text, size_t length);
// Fills the handle on success; on failure hCard stays 0.
// Gives a new handle its recursive lock (when the script asks for one with global_lock_id).
void give_mutex(CardHandle* handle);
LONG connect(SCARDCONTEXT context, const char* reader, DWORD share_mode, DWORD protocols, CardHandle* handle);
LONG get_state(SCARDCONTEXT context, const char* reader, DWORD* event_state);
// Polls five times, 500 ms apart, for a card that is still powering up.
LONG get_atr(SCARDCONTEXT context, const char* reader, bool accept_empty, std::string* atr);

// The receive buffer of one SCardTransmit: the largest extended-length answer, 65,536 data
// bytes and the status word.
inline constexpr size_t receive_buffer_size = 65536 + 2;

// The full reconnections of the recovery connect through context; without one the recovery
// stops there, the connection untouched, and the last transmit's result is returned.
LONG transmit(CardHandle* handle, std::string_view command, ContextOf context, std::string* response);
// transmit, then the answers that ask for another command followed (61xx with GET RESPONSE,
// 6Cxx with the command again): every command sent and logged as transmit does.
LONG exchange(CardHandle* handle, std::string_view command, ContextOf context, ChainResult* result);
LONG status(CardHandle* handle, bool no_recovery, CardStatus* out);
LONG begin_transaction(CardHandle* handle);
LONG end_transaction(CardHandle* handle, DWORD disposition);
// On success hCard becomes 0 (the handle needs its context no more).
LONG disconnect(CardHandle* handle, DWORD disposition);
LONG reconnect(CardHandle* handle, DWORD share_mode, DWORD protocols, DWORD initialization);

// Returns the previous value; logs when the value changes.
bool disable_transactions(CardHandle* handle, bool flag);
bool transactions_disabled(const CardHandle& handle);
bool disable_disconnect(CardHandle* handle, bool flag);
bool disconnect_disabled(const CardHandle& handle);

// At collection: true when the card was disconnected (the handle needs its context no more).
// The mutex goes with the handle.
bool collect_handle(CardHandle* handle);

}  // namespace kvx::pcsc
