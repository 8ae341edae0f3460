// pcsc: PC/SC reader contexts (SCARDCONTEXT) and card connections (SCARDHANDLE). Reader and
// card failures come back as nil and the PC/SC result; misuse raises. PIN-pad control goes
// through the external plug-in and comes back as a small status.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "libex/binding.h"
#include "libex/libraries.h"
#include "libex/pcsc/card.h"
#include "libex/pcsc/pcsc_api.h"
#include "libex/pcsc/pinpad.h"
#include "log/log_printf.h"
#include "libex/pcsc/result_names.h"

namespace kvx::pcsc {
namespace {

struct ContextObject {
    SCARDCONTEXT hContext;
};

// A card handle and the registry reference that keeps its context object alive while it is
// connected. Only this library knows the reference: the core gets the context's SCARDCONTEXT.
struct HandleObject {
    CardHandle card;
    int context_ref = LUA_NOREF;
};

constexpr binding::Class<ContextObject> context_class{"SCARDCONTEXT"};
constexpr binding::Class<HandleObject> handle_class{"SCARDHANDLE"};

ContextObject* check_context(lua_State* L, int index) {
    return binding::check_object(L, index, context_class, "bad SCARDCONTEXT");
}

HandleObject* check_handle(lua_State* L, int index) {
    return binding::check_object(L, index, handle_class, "bad SCARDHANDLE");
}

CardHandle* check_card(lua_State* L, int index) { return &check_handle(L, index)->card; }

using binding::opt_dword;

int push_result(lua_State* L, LONG result) { return binding::push_pcsc_result(L, result); }

// --- SCARDCONTEXT ---

int establishcontext(lua_State* L) {
    const DWORD scope = opt_dword(L, 1, SCARD_SCOPE_USER);
    ContextObject* context = binding::new_object(L, context_class);
    const LONG result = establish_context(scope, &context->hContext);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    return 1;
}

int context_release(lua_State* L) { return push_result(L, release_context(&check_context(L, 1)->hContext)); }

void collect_context(ContextObject& context) { release_context(&context.hContext); }

int context_tostring(lua_State* L) {
    char text[64];
    std::snprintf(text, sizeof text, "SCARDCONTEXT(0x%08lX)",
                  static_cast<unsigned long>(check_context(L, 1)->hContext));
    lua_pushstring(L, text);
    return 1;
}

int context_listreaders(lua_State* L) {
    std::vector<std::string> names;
    const LONG result = list_readers(check_context(L, 1)->hContext, &names);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        binding::push_bytes(L, names[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// A handle gets its own recursive lock when the script global global_lock_id holds a number
// whose integer part is 0 or more.
bool wants_mutex(lua_State* L) {
    lua_getglobal(L, "global_lock_id");
    const bool wanted = lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > -1;
    lua_pop(L, 1);
    return wanted;
}

int context_connect(lua_State* L) {
    ContextObject* context = check_context(L, 1);
    const char* reader = luaL_checkstring(L, 2);
    const DWORD share_mode = opt_dword(L, 3, SCARD_SHARE_SHARED);
    const DWORD protocols = opt_dword(L, 4, SCARD_PROTOCOL_T1);
    HandleObject* handle = binding::new_object(L, handle_class);
    if (wants_mutex(L)) give_mutex(&handle->card);
    const LONG result = connect(context->hContext, reader, share_mode, protocols, &handle->card);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    // The handle keeps its context object alive while it is connected.
    lua_pushvalue(L, 1);
    handle->context_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}

int context_get_state(lua_State* L) {
    ContextObject* context = check_context(L, 1);
    DWORD state = 0;
    const LONG result = get_state(context->hContext, luaL_checkstring(L, 2), &state);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    lua_pushnumber(L, state);
    return 1;
}

int context_getatr(lua_State* L) {
    ContextObject* context = check_context(L, 1);
    const char* reader = luaL_checkstring(L, 2);
    std::string atr;
    const LONG result = get_atr(context->hContext, reader, binding::opt_flag(L, 3), &atr);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    binding::push_bytes(L, atr);
    return 1;
}

void log_swap(const char* format, const HandleObject& handle) {
    log_caller_printf("pcsc_scardhandle_swap", format, handle.card.hCard, handle.card.dontUseTransactions,
                      handle.card.dontDisconnect, handle.context_ref);
}

// Every field trades places, the context reference too; neither connection is touched.
int handle_swap(lua_State* L) {
    HandleObject* a = check_handle(L, 1);
    HandleObject* b = check_handle(L, 2);
    log_swap("hCard1=%x, dontUseTransactions=%d, dontDisconnect=%d, context_ref=%d", *a);
    std::swap(*a, *b);
    log_swap("hCard2=%x, dontUseTransactions=%d, dontDisconnect=%d, context_ref=%d", *a);
    return 0;
}

// --- SCARDHANDLE ---

// Pushes the context object a handle was connected through; false when it has none.
bool push_context_of(lua_State* L, const HandleObject* handle) {
    if (handle->context_ref == LUA_NOREF || handle->context_ref == LUA_REFNIL) return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, handle->context_ref);
    return true;
}

// The context's SCARDCONTEXT, read before the core starts; none when the handle has no context
// object, or when that object has ended or been given another metatable. Never raises.
ContextOf context_of(lua_State* L, const HandleObject* handle) {
    if (!push_context_of(L, handle)) return std::nullopt;
    const ContextObject* context = binding::to_object(L, -1, context_class);
    const ContextOf value = context ? ContextOf(context->hContext) : std::nullopt;
    lua_pop(L, 1);
    return value;
}

// The same for the calls that need a context before they start: none raises.
SCARDCONTEXT context_handle_of(lua_State* L, const HandleObject* handle, int argument = 1) {
    const ContextOf context = context_of(L, handle);
    if (!context) luaL_argerror(L, argument, "bad SCARDCONTEXT");
    return *context;
}

void drop_context(lua_State* L, HandleObject* handle) {
    luaL_unref(L, LUA_REGISTRYINDEX, handle->context_ref);
    handle->context_ref = LUA_NOREF;
}

int handle_disconnect(lua_State* L) {
    HandleObject* handle = check_handle(L, 1);
    const bool was_connected = handle->card.hCard != 0;
    const LONG result = disconnect(&handle->card, opt_dword(L, 2, SCARD_RESET_CARD));
    if (result == SCARD_S_SUCCESS && was_connected && handle->card.hCard == 0) drop_context(L, handle);
    return push_result(L, result);
}

int handle_reconnect(lua_State* L) {
    CardHandle* handle = check_card(L, 1);
    const DWORD share_mode = opt_dword(L, 2, handle->shareMode);
    const DWORD protocols = opt_dword(L, 3, handle->protocol);
    const DWORD initialization = opt_dword(L, 4, SCARD_LEAVE_CARD);
    return push_result(L, reconnect(handle, share_mode, protocols, initialization));
}

int handle_transmit(lua_State* L) {
    HandleObject* handle = check_handle(L, 1);
    const std::string_view command = binding::check_bytes(L, 2);
    std::string response;
    const LONG result = transmit(&handle->card, command, context_of(L, handle), &response);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    binding::push_bytes(L, response);
    return 1;
}

// The data and the status word as a number; an answer too short for a status word gives the
// data alone.
int handle_exchange(lua_State* L) {
    HandleObject* handle = check_handle(L, 1);
    const std::string_view command = binding::check_bytes(L, 2);
    ChainResult answer;
    const LONG result = exchange(&handle->card, command, context_of(L, handle), &answer);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    binding::push_bytes(L, answer.data);
    if (answer.sw < 0) return 1;
    lua_pushnumber(L, answer.sw);
    return 2;
}

int handle_status(lua_State* L) {
    CardHandle* handle = check_card(L, 1);
    CardStatus card;
    const LONG result = status(handle, binding::opt_flag(L, 2), &card);
    if (result != SCARD_S_SUCCESS) return push_result(L, result);
    lua_createtable(L, 0, 4);
    binding::push_bytes(L, card.reader);
    lua_setfield(L, -2, "reader");
    lua_pushnumber(L, card.state);
    lua_setfield(L, -2, "state");
    lua_pushnumber(L, card.protocol);
    lua_setfield(L, -2, "protocol");
    binding::push_bytes(L, card.atr);
    lua_setfield(L, -2, "atr");
    return 1;
}

int handle_begintransaction(lua_State* L) { return push_result(L, begin_transaction(check_card(L, 1))); }

// The disposition is taken without a range check, cut to 32 bits as the PC/SC interface has
// them; a negative number keeps its two's-complement bits (-1 is 0xFFFFFFFF).
DWORD unchecked_dword(lua_State* L, int index, DWORD fallback) {
    const lua_Number n = luaL_optnumber(L, index, fallback);
    if (!(std::fabs(n) < 9.2e18)) return fallback;
    return static_cast<uint32_t>(static_cast<long long>(n));
}

int handle_endtransaction(lua_State* L) {
    CardHandle* handle = check_card(L, 1);
    return push_result(L, end_transaction(handle, unchecked_dword(L, 2, SCARD_LEAVE_CARD)));
}

int handle_disabletransactions(lua_State* L) {
    lua_pushboolean(L, disable_transactions(check_card(L, 1), binding::opt_flag(L, 2)));
    return 1;
}

int handle_transactionsdisabled(lua_State* L) {
    lua_pushboolean(L, transactions_disabled(*check_card(L, 1)));
    return 1;
}

int handle_disabledisconnect(lua_State* L) {
    lua_pushboolean(L, disable_disconnect(check_card(L, 1), binding::opt_flag(L, 2)));
    return 1;
}

int handle_disconnectdisabled(lua_State* L) {
    lua_pushboolean(L, disconnect_disabled(*check_card(L, 1)));
    return 1;
}

int handle_get_context(lua_State* L) {
    if (!push_context_of(L, check_handle(L, 1))) lua_pushnil(L);
    return 1;
}

int handle_tostring(lua_State* L) {
    HandleObject* handle = check_handle(L, 1);
    const SCARDCONTEXT context = context_handle_of(L, handle);
    char text[96];
    std::snprintf(text, sizeof text, "SCARDHANDLE(0x%08lX,0x%08lX)", static_cast<unsigned long>(handle->card.hCard),
                  static_cast<unsigned long>(context));
    lua_pushstring(L, text);
    return 1;
}

void collect_card_handle(lua_State* L, HandleObject& handle) {
    if (collect_handle(&handle.card)) drop_context(L, &handle);
}

// --- PIN pad, through the external plug-in ---

// A field of the request table: absent (nil), or a number reduced to the field's width.
std::optional<uint32_t> request_number(lua_State* L, int table, const char* name) {
    lua_getfield(L, table, name);
    std::optional<uint32_t> value;
    if (!lua_isnil(L, -1)) {
        if (!lua_isnumber(L, -1))
            luaL_argerror(L, table, lua_pushfstring(L, "number expected for '%s', got %s", name, luaL_typename(L, -1)));
        value = binding::wrap_u32(lua_tonumber(L, -1));
    }
    lua_pop(L, 1);
    return value;
}

std::optional<uint8_t> request_byte(lua_State* L, int table, const char* name) {
    std::optional<uint32_t> value = request_number(L, table, name);
    return value ? std::optional<uint8_t>(static_cast<uint8_t>(*value)) : std::nullopt;
}

int pinpad_ctl(lua_State* L) {
    const int32_t operation = binding::check_i32(L, 1);
    HandleObject* handle = check_handle(L, 2);
    const char* text = luaL_checkstring(L, 3);
    const int32_t value = binding::check_i32(L, 4);
    const SCARDCONTEXT context = context_handle_of(L, handle, 2);
    const int32_t status =
        call_pin_pad(operation, context, handle->card.hCard, text, value, static_cast<int32_t>(SCARD_E_UNEXPECTED));
    lua_pushnumber(L, map_pinpad_status(status));
    return 1;
}

int pinpad_ctl_ex(lua_State* L) {
    const int32_t operation = binding::check_i32(L, 1);
    HandleObject* handle = check_handle(L, 2);
    const char* text = luaL_checkstring(L, 3);
    luaL_checktype(L, 4, LUA_TTABLE);
    PinPadFields fields;
    fields.flags = request_number(L, 4, "flags");
    fields.min_length = request_byte(L, 4, "min_length");
    fields.max_length = request_byte(L, 4, "max_length");
    fields.stored_length = request_byte(L, 4, "stored_length");
    fields.encoding = request_byte(L, 4, "encoding");
    fields.offset_pin1 = request_byte(L, 4, "offset_pin1");
    fields.offset_pin2 = request_byte(L, 4, "offset_pin2");
    lua_getfield(L, 4, "apdu");
    if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER)
        luaL_argerror(L, 4, lua_pushfstring(L, "string expected for 'apdu', got %s", luaL_typename(L, -1)));
    fields.apdu = binding::check_bytes(L, -1);  // stays on the stack while it is used
    std::optional<PinPadRequest> request = make_pinpad_request(fields);
    if (!request)
        luaL_argerror(L, 4,
                      lua_pushfstring(L, "apdu of %d bytes, at most %d fit", static_cast<int>(fields.apdu.size()),
                                      KVX_PINPAD_APDU_SIZE));
    const SCARDCONTEXT context = context_handle_of(L, handle, 2);
    const int32_t status = call_pin_pad_ex(operation, context, handle->card.hCard, text, &*request);
    lua_pushnumber(L, map_pinpad_status(status));
    lua_pushnumber(L, status);
    return 2;
}

int pinpad_reader(lua_State* L) {
    const char* reader = luaL_checkstring(L, 1);
    HandleObject* handle = binding::to_object(L, 2, handle_class);
    const SCARDCONTEXT context = handle != nullptr ? context_handle_of(L, handle, 2) : 0;
    const int32_t status = call_pin_pad(0, context, handle != nullptr ? handle->card.hCard : 0, reader, 0,
                                        static_cast<int32_t>(SCARD_E_READER_UNSUPPORTED));
    lua_pushboolean(L, status == 0);
    return 1;
}

// --- Result names ---

// A code in its signed form (as results reach scripts) or its unsigned one.
int strerror_of(lua_State* L) {
    const lua_Number whole = std::trunc(luaL_checknumber(L, 1));
    if (!(whole >= INT32_MIN && whole <= UINT32_MAX)) luaL_argerror(L, 1, "out of PC/SC code range");
    binding::push_bytes(L, result_text(static_cast<uint32_t>(static_cast<int64_t>(whole))));
    return 1;
}

const binding::Function pcsc_functions[] = {
    binding::function<establishcontext>("establishcontext"),
    binding::function<pinpad_ctl>("pinpad_ctl"),
    binding::function<pinpad_ctl_ex>("pinpad_ctl_ex"),
    binding::function<pinpad_reader>("pinpad_reader"),
    binding::function<strerror_of>("strerror"),
};

const binding::Function context_methods[] = {
    binding::function<context_release>("release"),
    binding::function<context_listreaders>("listreaders"),
    binding::function<context_connect>("connect"),
    binding::function<context_get_state>("get_state"),
    binding::function<context_getatr>("getatr"),
    binding::function<handle_swap>("scardhandle_swap"),
    binding::function<context_tostring>("__tostring"),
    binding::function<binding::finalise_object<ContextObject, context_class, collect_context>>("__gc"),
};

const binding::Function handle_methods[] = {
    binding::function<handle_disconnect>("disconnect"),
    binding::function<handle_reconnect>("reconnect"),
    binding::function<handle_transmit>("transmit"),
    binding::function<handle_exchange>("exchange"),
    binding::function<handle_status>("status"),
    binding::function<handle_begintransaction>("begintransaction"),
    binding::function<handle_endtransaction>("endtransaction"),
    binding::function<handle_disabletransactions>("disabletransactions"),
    binding::function<handle_transactionsdisabled>("transactionsdisabled"),
    binding::function<handle_disabledisconnect>("disabledisconnect"),
    binding::function<handle_disconnectdisabled>("disconnectdisabled"),
    binding::function<handle_get_context>("get_context"),
    binding::function<handle_swap>("swap"),
    binding::function<handle_tostring>("__tostring"),
    binding::function<binding::finalise_object<HandleObject, handle_class, collect_card_handle>>("__gc"),
};

// The PC/SC names without their prefix (SCARD_SCOPE_USER is SCOPE_USER), with the values of
// the platform's PC/SC library.
const struct {
    const char* name;
    unsigned long value;
} constants[] = {
    {"SCOPE_USER", SCARD_SCOPE_USER},
    {"SCOPE_SYSTEM", SCARD_SCOPE_SYSTEM},
    {"SHARE_EXCLUSIVE", SCARD_SHARE_EXCLUSIVE},
    {"SHARE_SHARED", SCARD_SHARE_SHARED},
    {"SHARE_DIRECT", SCARD_SHARE_DIRECT},
    {"PROTOCOL_T0", SCARD_PROTOCOL_T0},
    {"PROTOCOL_T1", SCARD_PROTOCOL_T1},
    {"PROTOCOL_RAW", SCARD_PROTOCOL_RAW},
    {"PROTOCOL_Tx", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1},
    {"SCARD_ABSENT", SCARD_ABSENT},
    {"SCARD_PRESENT", SCARD_PRESENT},
    {"SCARD_SWALLOWED", SCARD_SWALLOWED},
    {"SCARD_POWERED", SCARD_POWERED},
    {"SCARD_NEGOTIABLE", SCARD_NEGOTIABLE},
    {"SCARD_SPECIFIC", SCARD_SPECIFIC},
    {"SCARD_LEAVE_CARD", SCARD_LEAVE_CARD},
    {"SCARD_RESET_CARD", SCARD_RESET_CARD},
    {"SCARD_UNPOWER_CARD", SCARD_UNPOWER_CARD},
    {"SCARD_EJECT_CARD", SCARD_EJECT_CARD},
    {"SCARD_STATE_PRESENT", SCARD_STATE_PRESENT},
    {"SC_PIN_CMD_USE_PINPAD", 1},
    {"SC_PIN_CMD_NEED_PADDING", 2},
    {"SC_PIN_CMD_IMPLICIT_CHANGE", 4},
    {"SC_PIN_ENCODING_ASCII", 0},
    {"SC_PIN_ENCODING_BCD", 1},
    {"SC_PIN_ENCODING_GLP", 2},
};

}  // namespace
}  // namespace kvx::pcsc

int luaopen_pcsc(lua_State* L) {
    using namespace kvx::pcsc;
    InitWinScard(1);
    kvx::binding::define_class(L, context_class.name, context_methods);
    kvx::binding::define_class(L, handle_class.name, handle_methods);
    lua_pop(L, 2);
    kvx::binding::open_library(L, "pcsc", pcsc_functions);
    for (const auto& constant : constants) {
        lua_pushnumber(L, static_cast<lua_Number>(constant.value));
        lua_setfield(L, -2, constant.name);
    }
    return 1;
}
