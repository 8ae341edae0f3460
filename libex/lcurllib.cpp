// curl: libcurl's easy interface for scripts. Transfer objects (curlT) wrap one easy handle;
// libcurl failures come back as nil, libcurl's text and the CURLcode, misuse raises.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libex/binding.h"
#include "libex/curl/body_buffer.h"
#include "libex/curl/constants.h"
#include "libex/curl/described_options.h"
#include "libex/curl/libcurl.h"
#include "libex/curl/transfer.h"
#include "libex/libraries.h"

namespace kvx::curl {
namespace {

constexpr int no_function = -1;

const Entries& api() { return curl_entries; }

// --- callback slots ----------------------------------------------------------------------

struct CallbackSlot {
    int function = no_function;  // registry reference
    int data_type = LUA_TNIL;
    intptr_t data = 0;  // registry reference, truth value, integer or pointer, by data_type
};

bool data_is_reference(int type) {
    return type == LUA_TSTRING || type == LUA_TTABLE || type == LUA_TFUNCTION || type == LUA_TUSERDATA ||
           type == LUA_TTHREAD;
}

// The thread running perform. Callbacks run in it rather than in the thread that created the
// object: a coroutine that made the object may be finished and collected by then.
thread_local lua_State* performing = nullptr;

// The state's main thread, which outlives every object: the slots release their references
// through it, whichever thread lets go of them last.
constexpr const char* main_thread_key = "kvx.curl.main";

lua_State* main_thread(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, main_thread_key);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main ? main : L;
}

// --- the collector during a bulk transfer --------------------------------------------------
//
// Each chunk reaches the script as a new string. At its own pace the collector runs a whole
// cycle each time the heap doubles, and a script's heap is small (some 200 KiB), so a bulk
// download paid a full mark and sweep of the heap every dozen chunks: more than the transfer
// itself. Once a transfer has delivered bulk_bytes, kvx holds the collector and runs it
// between callbacks instead: a cycle starts when the heap has grown by its own size or by
// collect_floor, whichever is more, and goes on in steps, one per chunk, each as large as the
// heap grew since the last callback (at least collect_step_kib), so that a write function
// that makes garbage of its own is kept up with as the collector itself would.
// In steps rather than at once, the freed chunks are taken again by the next ones. The floor
// is small so that the memory the next chunks are copied into was last touched a couple of
// MiB before and is still in the processor's cache: with 8 MiB the copy into each chunk went
// out to main memory and cost twice what it does now, more than the extra cycles (one
// cycle marks and sweeps the whole heap, some 60 us). The freed chunks' memory stays with the
// allocator (see host/block_pool.h) rather than going back to the system after each cycle.
// Small transfers never reach bulk_bytes and keep the usual pace. A transfer run inside
// another's callback paces the same collector: the outer one's callbacks wait for it.
constexpr size_t bulk_bytes = size_t{1} << 20;
constexpr size_t collect_floor = size_t{2} << 20;
constexpr size_t collect_step_kib = 32;
constexpr size_t largest_step_kib = size_t{1} << 20;

struct Pacing {
    size_t delivered = 0;
    bool holding = false;  // the collector is stopped by this pacing
    size_t collect_at = 0;
    bool collecting = false;
    size_t heap_after_last = 0;  // the heap's size when the last callback was paced
};
thread_local Pacing* pacing = nullptr;

size_t heap_bytes(lua_State* L) {
    return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

void schedule_collection(lua_State* L, Pacing& p) {
    const size_t live = heap_bytes(L);
    p.collect_at = live + std::max(live, collect_floor);
}

// Called in protected mode before each callback: a finaliser the cycle runs may raise.
void pace_collector(lua_State* L, size_t chunk) {
    if (pacing == nullptr) return;
    Pacing& p = *pacing;
    p.delivered += chunk;
    if (!p.holding) {
        if (p.delivered < bulk_bytes) return;
        lua_gc(L, LUA_GCSTOP, 0);
        p.holding = true;
        schedule_collection(L, p);
        p.heap_after_last = heap_bytes(L);
        return;
    }
    const size_t heap = heap_bytes(L);
    const size_t grown_kib = heap > p.heap_after_last ? (heap - p.heap_after_last) >> 10 : 0;
    p.heap_after_last = heap;
    if (!p.collecting && heap < p.collect_at) return;
    // A step lets the collector run again: it is stopped once more after it.
    const size_t step_kib = std::min(std::max(grown_kib, collect_step_kib), largest_step_kib);
    p.collecting = lua_gc(L, LUA_GCSTEP, static_cast<int>(step_kib)) == 0;
    lua_gc(L, LUA_GCSTOP, 0);
    if (!p.collecting) schedule_collection(L, p);
    p.heap_after_last = heap_bytes(L);
}

// The outermost transfer paces the collector and hands it back at its end.
struct PacedTransfer {
    lua_State* L;
    Pacing own;
    explicit PacedTransfer(lua_State* state) : L(state) {
        if (pacing == nullptr) pacing = &own;
    }
    ~PacedTransfer() {
        if (pacing != &own) return;
        pacing = nullptr;
        if (own.holding) lua_gc(L, LUA_GCRESTART, 0);
    }
    PacedTransfer(const PacedTransfer&) = delete;
    PacedTransfer& operator=(const PacedTransfer&) = delete;
};

// --- callbacks ---------------------------------------------------------------------------

struct CallbackCall {
    const CallbackSlot* slot;
    CallbackKind kind;
    const char* bytes = nullptr;  // write, header: received bytes
    size_t size = 0;              // their count; read: bytes wanted
    char* upload = nullptr;
    double progress[4] = {};
    int command = 0;
    lua_Number result = 0;
    size_t copied = 0;
    bool too_long = false;
};

void push_slot_data(lua_State* L, const CallbackSlot& slot) {
    switch (slot.data_type) {
    case LUA_TBOOLEAN:
        lua_pushboolean(L, static_cast<int>(slot.data));
        break;
    case LUA_TNUMBER:
        lua_pushnumber(L, static_cast<lua_Number>(slot.data));
        break;
    case LUA_TLIGHTUSERDATA:
        lua_pushlightuserdata(L, reinterpret_cast<void*>(slot.data));
        break;
    case LUA_TNIL:
        lua_pushnil(L);
        break;
    default:
        lua_rawgeti(L, LUA_REGISTRYINDEX, static_cast<int>(slot.data));
        break;
    }
}

// Runs in protected mode, so that neither a script error nor a memory error raised while the
// arguments are pushed can unwind through libcurl's frames.
int run_callback(lua_State* L) {
    auto* call = static_cast<CallbackCall*>(lua_touserdata(L, 1));
    pace_collector(L, call->kind == CallbackKind::write || call->kind == CallbackKind::header ? call->size : 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, call->slot->function);
    push_slot_data(L, *call->slot);
    int arguments = 1;
    switch (call->kind) {
    case CallbackKind::write:
    case CallbackKind::header:
        binding::push_bytes(L, call->bytes, call->size);
        arguments = 2;
        break;
    case CallbackKind::read:
        lua_pushnumber(L, static_cast<lua_Number>(call->size));
        arguments = 2;
        break;
    case CallbackKind::progress:
        for (double value : call->progress) lua_pushnumber(L, value);
        arguments = 5;
        break;
    case CallbackKind::ioctl:
        lua_pushnumber(L, call->command);
        arguments = 2;
        break;
    }
    lua_call(L, arguments, 1);
    if (call->kind == CallbackKind::read) {
        if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
            size_t size = 0;
            const char* bytes = lua_tolstring(L, -1, &size);
            if (size > call->size) {
                call->too_long = true;
            } else {
                std::memcpy(call->upload, bytes, size);
                call->copied = size;
            }
        }
    } else {
        call->result = lua_tonumber(L, -1);
    }
    return 0;
}

// Calls the slot's script function; false when it raised an error (the error is dropped).
bool call_script(CallbackCall& call) {
    lua_State* L = performing;
    if (L == nullptr || call.slot->function == no_function) return false;
    if (lua_cpcall(L, run_callback, &call) != 0) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// A result that must equal the byte count: anything else, negative and NaN included, is a
// count libcurl does not expect and stops the transfer.
size_t byte_count(lua_Number result) {
    if (!(result >= 0) || result >= 18446744073709551616.0) return 0;
    return static_cast<size_t>(result);
}

// The script functions and data of one object, which libcurl's handle calls back with. A copy
// of the object starts with libcurl's duplicate of the handle, which calls these too: the core
// keeps them alive while any handle may.
class ScriptCallbacks final : public Callbacks {
public:
    explicit ScriptCallbacks(lua_State* L) : main_(main_thread(L)) {}
    ~ScriptCallbacks() override {
        for (CallbackSlot& slot : slots_) release(slot);
    }
    ScriptCallbacks(const ScriptCallbacks&) = delete;
    ScriptCallbacks& operator=(const ScriptCallbacks&) = delete;

    CallbackSlot& slot(CallbackKind kind) { return slots_[static_cast<int>(kind)]; }
    void release(CallbackSlot& slot) {
        luaL_unref(main_, LUA_REGISTRYINDEX, slot.function);
        slot.function = no_function;
        if (data_is_reference(slot.data_type)) luaL_unref(main_, LUA_REGISTRYINDEX, static_cast<int>(slot.data));
        slot.data_type = LUA_TNIL;
        slot.data = 0;
    }

    size_t deliver(CallbackKind kind, const char* bytes, size_t size) override {
        CallbackCall call{&slot(kind), kind};
        call.bytes = bytes;
        call.size = size;
        return call_script(call) ? byte_count(call.result) : 0;
    }

    // An error, or more bytes than libcurl asked for, aborts the upload instead of ending it
    // as if it were complete: a truncated body must not be reported as sent.
    size_t upload(char* buffer, size_t size) override {
        CallbackCall call{&slot(CallbackKind::read), CallbackKind::read};
        call.upload = buffer;
        call.size = size;
        if (!call_script(call) || call.too_long) return CURL_READFUNC_ABORT;
        return call.copied;
    }

    int progress(double download_total, double downloaded, double upload_total, double uploaded) override {
        CallbackCall call{&slot(CallbackKind::progress), CallbackKind::progress};
        call.progress[0] = download_total;
        call.progress[1] = downloaded;
        call.progress[2] = upload_total;
        call.progress[3] = uploaded;
        if (!call_script(call)) return -1;
        return static_cast<int>(binding::clamp_integer(call.result, INT_MIN, INT_MAX, 0));
    }

    // A failed restart must not be reported as done: libcurl would send the wrong bytes again.
    curlioerr ioctl(int command) override {
        CallbackCall call{&slot(CallbackKind::ioctl), CallbackKind::ioctl};
        call.command = command;
        if (!call_script(call)) return CURLIOE_FAILRESTART;
        return static_cast<curlioerr>(binding::clamp_integer(call.result, INT_MIN, INT_MAX, 0));
    }

private:
    lua_State* main_;
    CallbackSlot slots_[callback_kind_count];
};

// --- the transfer object -----------------------------------------------------------------

struct Object {
    Transfer transfer;
    std::shared_ptr<ScriptCallbacks> callbacks;
};

constexpr binding::Class<Object> transfer_class{"curlT"};

// The handle goes first (the core cleans it up before what it points at), then the slots.
void release(Object& object) {
    object.transfer.close();
    object.callbacks.reset();
}

// A closed object has ended (see binding.h); one whose handle libcurl could not make is closed
// from the start.
Object* check_transfer(lua_State* L) {
    Object* t = binding::to_object(L, 1, transfer_class);
    if (t == nullptr && !binding::is_ended(L, 1, transfer_class)) luaL_argerror(L, 1, "invalid curl object");
    if (t == nullptr || !t->transfer.is_open()) luaL_error(L, "attempt to use closed curl object");
    return t;
}

// Changing or closing an object while libcurl runs its transfer would free what libcurl is
// using; the core refuses, and a callback that tries it fails like any callback error.
[[noreturn]] void refuse_inside_transfer(lua_State* L) {
    luaL_error(L, "attempt to change curl object inside its own transfer");
    throw std::logic_error("unreachable");
}

Object* check_idle_transfer(lua_State* L) {
    Object* t = check_transfer(L);
    if (t->transfer.running()) refuse_inside_transfer(L);
    return t;
}

// --- results -----------------------------------------------------------------------------

struct ListFree {
    void operator()(curl_slist* list) const { api().slist_free_all(list); }
};

int push_error(lua_State* L, CURLcode code) {
    const char* text = api().easy_strerror(code);
    return binding::push_curl_failure(L, text ? text : "", code);
}

int push_result(lua_State* L, CURLcode code) {
    if (code != CURLE_OK) return push_error(L, code);
    lua_pushboolean(L, 1);
    return 1;
}

int push_change(lua_State* L, Change change) {
    if (change.refused) refuse_inside_transfer(L);
    return push_result(L, change.code);
}

// --- setopt ------------------------------------------------------------------------------

int set_string(lua_State* L, Object* t, long option) {
    const int type = lua_type(L, 3);
    if (type == LUA_TTABLE || type == LUA_TUSERDATA || type == LUA_TFUNCTION) {
        luaL_error(L, "argument #2 type %s is not compatible with this option", luaL_typename(L, 3));
    }
    std::optional<std::string_view> text;
    if (type == LUA_TSTRING || type == LUA_TNUMBER) text = binding::check_bytes(L, 3);
    return push_change(L, t->transfer.set_text(option, text));
}

std::vector<std::string> texts_from(lua_State* L, int first) {
    std::vector<std::string> texts;
    const int top = lua_gettop(L);
    for (int i = first; i <= top; ++i) texts.emplace_back(binding::check_bytes(L, i));
    return texts;
}

int set_list(lua_State* L, Object* t, long option) {
    std::vector<std::string> texts = texts_from(L, 3);
    // libcurl takes a multipart form built by its form functions here, which scripts cannot
    // build; a string list in its place would be read as a form.
    if (option == CURLOPT_HTTPPOST) return push_error(L, CURLE_BAD_FUNCTION_ARGUMENT);
    return push_change(L, t->transfer.set_list(option, texts));
}

int set_callback_function(lua_State* L, Object* t, long option) {
    luaL_checktype(L, 3, LUA_TFUNCTION);
    const CallbackKind kind = callback_kind(option);
    CallbackSlot& slot = t->callbacks->slot(kind);
    lua_pushvalue(L, 3);
    const int function = luaL_ref(L, LUA_REGISTRYINDEX);
    luaL_unref(L, LUA_REGISTRYINDEX, slot.function);
    slot.function = function;
    return push_change(L, t->transfer.install_callback(kind));
}

int set_callback_data(lua_State* L, Object* t, long option) {
    const CallbackKind kind = callback_kind(option);
    CallbackSlot fresh;
    fresh.data_type = lua_type(L, 3);
    switch (fresh.data_type) {
    case LUA_TNIL:
        break;
    case LUA_TBOOLEAN:
        fresh.data = lua_toboolean(L, 3);
        break;
    case LUA_TNUMBER:
        fresh.data = static_cast<int32_t>(binding::wrap_u32(lua_tonumber(L, 3)));
        break;
    case LUA_TLIGHTUSERDATA:
        fresh.data = reinterpret_cast<intptr_t>(lua_touserdata(L, 3));
        break;
    default:
        lua_pushvalue(L, 3);
        fresh.data = luaL_ref(L, LUA_REGISTRYINDEX);
        break;
    }
    CallbackSlot& slot = t->callbacks->slot(kind);
    if (data_is_reference(slot.data_type)) luaL_unref(L, LUA_REGISTRYINDEX, static_cast<int>(slot.data));
    slot.data_type = fresh.data_type;
    slot.data = fresh.data;
    return push_change(L, t->transfer.set_callback_data(kind));
}

// A list option libcurl describes: a table of strings, or the strings as arguments.
int set_described_list(lua_State* L, Object* t, long option) {
    if (lua_type(L, 3) != LUA_TTABLE) return push_change(L, t->transfer.set_list(option, texts_from(L, 3)));
    std::vector<std::string> texts;
    const size_t count = lua_objlen(L, 3);
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, 3, static_cast<int>(i));
        size_t size = 0;
        const int type = lua_type(L, -1);
        const char* text = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, -1, &size) : nullptr;
        if (text == nullptr) luaL_argerror(L, 3, "table of strings expected");
        texts.emplace_back(text, size);
        lua_pop(L, 1);
    }
    return push_change(L, t->transfer.set_list(option, texts));
}

long long_value_of(lua_State* L) {
    if (lua_isboolean(L, 3)) return lua_toboolean(L, 3);
    if (!lua_isnumber(L, 3)) luaL_typerror(L, 3, "number or boolean");
    return static_cast<long>(static_cast<int64_t>(binding::wrap_u64(lua_tonumber(L, 3))));
}

// Bytes for libcurl, which copies them; nil drops the option's setting.
std::optional<std::string_view> bytes_value_of(lua_State* L) {
    if (lua_isnil(L, 3)) return std::nullopt;
    if (lua_type(L, 3) != LUA_TSTRING && lua_type(L, 3) != LUA_TNUMBER) luaL_typerror(L, 3, "string");
    return binding::check_bytes(L, 3);
}

// An option the fixed table lacks, converted by the type libcurl gives it.
int set_described(lua_State* L, Object* t, long option) {
    const DescribedOption* row = find_described(described_options(), option);
    if (row == nullptr) luaL_error(L, "Not supported curl option %d", static_cast<int>(option));
    switch (row->type) {
    case DescribedType::long_value:
        return push_change(L, t->transfer.set_number(option, long_value_of(L)));
    case DescribedType::large_value: {
        const auto value = static_cast<curl_off_t>(binding::wrap_u64(luaL_checknumber(L, 3)));
        return push_change(L, t->transfer.set_large_number(option, value));
    }
    case DescribedType::string:
        return push_change(L, t->transfer.set_text(option, bytes_value_of(L)));
    case DescribedType::string_list:
        return set_described_list(L, t, option);
    case DescribedType::blob:
        return push_change(L, t->transfer.set_blob(option, bytes_value_of(L)));
    case DescribedType::refused:
        break;
    }
    return luaL_error(L, "option %s cannot be set from a script", ("OPT_" + row->name).c_str());
}

int setopt(lua_State* L) {
    Object* t = check_idle_transfer(L);
    const lua_Number number = luaL_checknumber(L, 2);
    if (lua_gettop(L) < 3) luaL_error(L, "Invalid number of arguments %d to `setopt' method", lua_gettop(L));
    const long option = static_cast<int32_t>(binding::wrap_u32(number));
    const Option* row = find_option(option);
    if (row == nullptr) return set_described(L, t, option);
    switch (row->kind) {
    case OptionClass::number:
        return push_change(L, t->transfer.set_number(option, binding::check_i32(L, 3)));
    case OptionClass::large_number: {
        const auto value = static_cast<curl_off_t>(binding::wrap_u64(luaL_checknumber(L, 3)));
        return push_change(L, t->transfer.set_large_number(option, value));
    }
    case OptionClass::boolean:
        if (!lua_isboolean(L, 3)) luaL_argerror(L, 3, "boolean value expected");
        return push_change(L, t->transfer.set_number(option, lua_toboolean(L, 3)));
    case OptionClass::string:
        return set_string(L, t, option);
    case OptionClass::string_list:
        return set_list(L, t, option);
    case OptionClass::callback_function:
        return set_callback_function(L, t, option);
    case OptionClass::callback_data:
        return set_callback_data(L, t, option);
    }
    return 0;
}

// --- the other methods -------------------------------------------------------------------

int perform(lua_State* L) {
    Object* t = check_idle_transfer(L);
    struct Running {
        lua_State* saved = performing;
        explicit Running(lua_State* L) { performing = L; }
        ~Running() { performing = saved; }
    };
    Change change;
    {
        Running running(L);
        PacedTransfer paced(L);
        change = t->transfer.perform();
    }
    if (change.refused) refuse_inside_transfer(L);
    if (change.code == CURLE_OK) return push_result(L, change.code);
    lua_pushnil(L);
    binding::push_bytes(L, t->transfer.failure_text(change.code));
    lua_pushnumber(L, change.code);
    return 3;
}

int getinfo(lua_State* L) {
    Object* t = check_transfer(L);
    const auto info = static_cast<int64_t>(binding::wrap_u64(luaL_checknumber(L, 2)));
    const InfoType type = info_type(info);
    if (type == InfoType::invalid) {
        lua_pushnil(L);
        lua_pushstring(L, ("Invalid CURLINFO number: " + std::to_string(info)).c_str());
        return 2;
    }
    const auto code_of = static_cast<CURLINFO>(info);
    const Transfer& transfer = t->transfer;
    CURLcode code = CURLE_OK;
    switch (type) {
    case InfoType::text: {
        const char* text = nullptr;
        code = transfer.info(code_of, &text);
        if (code != CURLE_OK) return push_error(L, code);
        if (text) {
            lua_pushstring(L, text);
        } else {
            lua_pushnil(L);
        }
        return 1;
    }
    case InfoType::integer: {
        long value = 0;
        code = transfer.info(code_of, &value);
        if (code != CURLE_OK) return push_error(L, code);
        lua_pushnumber(L, static_cast<lua_Number>(value));
        return 1;
    }
    case InfoType::large_integer: {
        curl_off_t value = 0;
        code = transfer.info(code_of, &value);
        if (code != CURLE_OK) return push_error(L, code);
        lua_pushnumber(L, static_cast<lua_Number>(value));
        return 1;
    }
    case InfoType::real: {
        double value = 0;
        code = transfer.info(code_of, &value);
        if (code != CURLE_OK) return push_error(L, code);
        lua_pushnumber(L, value);
        return 1;
    }
    case InfoType::string_list: {
        curl_slist* raw = nullptr;
        code = transfer.info(code_of, &raw);
        std::unique_ptr<curl_slist, ListFree> list(raw);
        if (code != CURLE_OK) return push_error(L, code);
        if (!list) {
            lua_pushnil(L);
            return 1;
        }
        lua_newtable(L);
        int index = 0;
        for (const curl_slist* item = list.get(); item; item = item->next) {
            lua_pushstring(L, item->data);
            lua_rawseti(L, -2, ++index);
        }
        return 1;
    }
    case InfoType::invalid:
        break;
    }
    return 0;
}

int close_transfer(lua_State* L) {
    check_idle_transfer(L);
    binding::end_object(L, 1, transfer_class, release);
    lua_pushboolean(L, 1);
    return 1;
}

int finalise(lua_State* L) {
    // Running only when a script calls __gc itself from a callback: the real finaliser comes later.
    const Object* t = binding::to_object(L, 1, transfer_class);
    if (t != nullptr && !t->transfer.running()) binding::end_object(L, 1, transfer_class, release);
    return 0;
}

// --- the curl table ----------------------------------------------------------------------

// Where a state keeps its curl table while the names the bound libcurl describes are not in it.
constexpr const char* pending_table_key = "kvx.curl.undescribed";

void set_number(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

// The names beyond the fixed tables, into the table on the top of the stack. A libcurl that
// describes no options (older than 7.73) leaves the fixed tables as they are.
void add_described_names(lua_State* L) {
    const std::vector<DescribedOption>& described = described_options();
    if (described.empty()) return;
    std::string key = "OPT_";
    for (const DescribedOption* option : options_beyond_the_table(described)) {
        key.resize(4);
        key += option->name;
        lua_pushlstring(L, key.data(), key.size());
        lua_pushnumber(L, static_cast<lua_Number>(option->number));
        lua_rawset(L, -3);
    }
    for (const NamedValue& value : values_beyond_the_table()) set_number(L, value.key, value.value);
    for (const NamedValue& value : info_codes_beyond_the_table()) set_number(L, value.key, value.value);
}

// The bind happens at the first use; a library that cannot be bound is an error from then on.
void require_libcurl(lua_State* L) {
    static std::string failure;
    static bool failed = false;
    if (!libcurl_bound() && (failed || !bind_libcurl(&failure))) {
        failed = true;
        binding::raise(L, failure);
    }
    lua_getfield(L, LUA_REGISTRYINDEX, pending_table_key);
    if (lua_istable(L, -1)) {
        add_described_names(L);
        lua_pushnil(L);
        lua_setfield(L, LUA_REGISTRYINDEX, pending_table_key);
    }
    lua_pop(L, 1);
}

int new_transfer(lua_State* L) {
    require_libcurl(L);
    Object* source = lua_gettop(L) >= 1 ? binding::to_object(L, 1, transfer_class) : nullptr;
    if (source && source->transfer.running()) refuse_inside_transfer(L);
    const bool ended_source = source == nullptr && binding::is_ended(L, 1, transfer_class);
    auto callbacks = std::make_shared<ScriptCallbacks>(L);
    Object* t = binding::new_object(L, transfer_class);
    t->callbacks = callbacks;
    // A closed source has nothing to copy: the copy is closed as well.
    if (ended_source) return 1;
    if (source == nullptr) {
        t->transfer.open(std::move(callbacks));
        return 1;
    }
    bool opened = false;
    t->transfer.copy_of(source->transfer, std::move(callbacks), &opened);
    return 1;
}

// escape and unescape: the text goes to libcurl with its length; the answer ends at its first
// zero byte.
int convert_text(lua_State* L, char* (*Entries::*entry)(const char*, int)) {
    require_libcurl(L);
    char* (*convert)(const char*, int) = api().*entry;
    if (lua_isnil(L, 1)) luaL_argerror(L, 1, "string parameter expected");
    std::string_view text = binding::check_bytes(L, 1);
    if (text.size() > static_cast<size_t>(INT32_MAX)) luaL_argerror(L, 1, "string too long");
    char* result = convert(text.data(), static_cast<int>(text.size()));
    if (result == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    std::unique_ptr<char, void (*)(char*)> owned(result, free_curl_string);
    lua_pushstring(L, result);
    return 1;
}

int escape(lua_State* L) { return convert_text(L, &Entries::escape); }
int unescape(lua_State* L) { return convert_text(L, &Entries::unescape); }

size_t append_body(char* bytes, size_t size, size_t count, void* data) noexcept {
    auto* body = static_cast<BodyBuffer*>(data);
    const size_t n = size * count;
    return body->append(bytes, n) ? n : 0;
}

constexpr size_t default_body_limit = size_t{64} << 20;

size_t body_limit(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) return default_body_limit;
    const lua_Number limit = luaL_checknumber(L, index);
    if (!(limit >= 0 && limit <= 9007199254740992.0)) luaL_argerror(L, index, "body limit out of range");
    return static_cast<size_t>(limit);
}

int url_post(lua_State* L) {
    require_libcurl(L);
    const char* url = luaL_checkstring(L, 1);
    bool has_post = false, has_ca = false, has_cert = false;
    std::string_view postdata = binding::opt_bytes(L, 2, &has_post);
    std::string_view cafile = binding::opt_bytes(L, 3, &has_ca);
    std::string_view certfile = binding::opt_bytes(L, 4, &has_cert);
    const long timeout = lua_isnoneornil(L, 5) ? 10000 : binding::check_i32(L, 5);
    const size_t limit = body_limit(L, 6);

    struct HandleCleanup {
        void operator()(CURL* handle) const { api().easy_cleanup(handle); }
    };
    std::unique_ptr<CURL, HandleCleanup> handle(api().easy_init());
    if (!handle) return push_error(L, CURLE_FAILED_INIT);
    auto body = std::make_unique<BodyBuffer>(limit);
    if (!body->ok()) luaL_error(L, "curl_url_post: out of memory!");

    CURL* h = handle.get();
    char errors[CURL_ERROR_SIZE] = {};
    api().easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (has_ca && !cafile.empty()) api().easy_setopt(h, CURLOPT_CAINFO, cafile.data());
    if (has_cert && !certfile.empty()) api().easy_setopt(h, CURLOPT_SSLCERT, certfile.data());
    api().easy_setopt(h, CURLOPT_TIMEOUT, timeout);
    api().easy_setopt(h, CURLOPT_URL, url);
    api().easy_setopt(h, CURLOPT_POST, 1L);
    std::unique_ptr<curl_slist, ListFree> headers;
    if (has_post && !postdata.empty()) {
        headers.reset(api().slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        api().easy_setopt(h, CURLOPT_POSTFIELDS, postdata.data());
        api().easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(postdata.size()));
        api().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    } else {
        // Without a body libcurl would read one from its default source, standard input.
        api().easy_setopt(h, CURLOPT_POSTFIELDS, "");
        api().easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
    api().easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(body.get()));
    api().easy_setopt(h, CURLOPT_WRITEFUNCTION, reinterpret_cast<void*>(append_body));
    const CURLcode code = api().easy_perform(h);
    long status = 0;
    if (api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    handle.reset();
    headers.reset();
    if (code == CURLE_OK) {
        lua_pushboolean(L, 1);
        binding::push_bytes(L, body->bytes());
        lua_pushnumber(L, 0);
    } else {
        lua_pushnil(L);
        if (body->over_limit()) {
            binding::push_bytes(L, "curl_url_post: the response body is larger than the limit of " +
                                       std::to_string(body->limit()) + " bytes");
        } else {
            const char* text = errors[0] != '\0' ? errors : api().easy_strerror(code);
            lua_pushstring(L, text ? text : "");
        }
        lua_pushnumber(L, code);
    }
    lua_pushnumber(L, static_cast<lua_Number>(status));
    return 4;
}

// _CURLVERSION and the names libcurl describes need the library: the first read of a key the
// table lacks binds it.
int curl_table_index(lua_State* L) {
    if (lua_type(L, 2) != LUA_TSTRING) return 0;
    require_libcurl(L);
    if (std::strcmp(lua_tostring(L, 2), "_CURLVERSION") != 0) {
        lua_rawget(L, 1);
        return 1;
    }
    const char* version = api().version();
    lua_pushstring(L, version ? version : "");
    lua_pushvalue(L, -1);
    lua_setfield(L, 1, "_CURLVERSION");
    return 1;
}

const binding::Function methods[] = {
    binding::function<close_transfer>("close"), binding::function<setopt>("setopt"),
    binding::function<perform>("perform"),      binding::function<getinfo>("getinfo"),
    binding::function<finalise>("__gc"),
};

const binding::Function functions[] = {
    binding::function<new_transfer>("new"),
    binding::function<escape>("escape"),
    binding::function<unescape>("unescape"),
    binding::function<url_post>("url_post"),
};

const binding::Function curl_table_metamethods[] = {
    binding::function<curl_table_index>("__index"),
};

void set_text(lua_State* L, const char* key, const char* value) {
    lua_pushstring(L, value);
    lua_setfield(L, -2, key);
}

size_t constant_count() { return error_names().size + options().size + misc_values().size + info_codes().size; }

void register_constants(lua_State* L) {
    int code = 0;
    for (const char* name : error_names()) set_number(L, name, code++);
    std::string key = "OPT_";
    for (const Option& option : options()) {
        key.resize(4);
        key += option.key;
        lua_pushlstring(L, key.data(), key.size());
        lua_pushnumber(L, option.number);
        lua_rawset(L, -3);
    }
    for (const NamedValue& value : misc_values()) set_number(L, value.key, value.value);
    for (const NamedValue& value : info_codes()) set_number(L, value.key, value.value);
}

int open(lua_State* L) {
    const Forecast forecast = forecast_libcurl();
    // A later open in the same process resolves the entry points again, as the first did.
    if (forecast != Forecast::bind_later) {
        std::string failure;
        if (!bind_libcurl(&failure)) return 0;
    }
    // The host opens its libraries in the main thread; the slots release through it.
    if (lua_pushthread(L)) {
        lua_setfield(L, LUA_REGISTRYINDEX, main_thread_key);
    } else {
        lua_pop(L, 1);
    }
    binding::define_class(L, transfer_class.name, methods);
    lua_pop(L, 1);

    // The text fields below, then the constants.
    binding::open_library(L, "curl", functions, 6 + constant_count());
    set_text(L, "_COPYRIGHT", "Copyright (C) 2026 the kvx developers");
    set_text(L, "_DESCRIPTION", "binds the libcurl easy interface to kvx scripts");
    set_text(L, "_NAME", "curl");
    set_text(L, "_VERSION", "1.1.0");
    if (forecast != Forecast::bind_later) {
        set_text(L, "_CURLVERSION", curl_entries.version());
    } else {
        lua_createtable(L, 0, 1);
        binding::set_functions(L, curl_table_metamethods);
        lua_setmetatable(L, -2);
    }
    set_text(L, "_SUPPORTED_CURLVERSION", "7.19.4");
    register_constants(L);
    if (forecast != Forecast::bind_later) {
        add_described_names(L);
    } else {
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, pending_table_key);
    }
    return 1;
}

}  // namespace
}  // namespace kvx::curl

int luaopen_curl(lua_State* L) { return kvx::curl::open(L); }
