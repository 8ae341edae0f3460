// The binding toolkit: number conversions, messages, result conventions, exact object types
// and registration through the exception boundary, on a real interpreter.
#include "libex/binding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kvx;

namespace {

// Closing the state finalises every userdata still in it, so the end of a State's scope is itself
// a step of the tests: the lifetime cases read their counters only after it.
struct StateCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};
using State = std::unique_ptr<lua_State, StateCloser>;

// The standard libraries are opened because the chunks call pcall, getmetatable, newproxy and
// debug.setmetatable, and run itself looks up tostring.
State new_state() {
    State state(luaL_newstate());
    luaL_openlibs(state.get());
    return state;
}

// The results of a chunk as text, "error: ..." when it raises.
std::string run(lua_State* L, const char* code) {
    // Nonzero covers a chunk that does not compile as well as one that raises. The message is
    // copied before the stack is cleared, since the text belongs to a Lua string that may be
    // collected once it is popped.
    if (luaL_dostring(L, code) != 0) {
        std::string message = std::string("error: ") + lua_tostring(L, -1);
        lua_settop(L, 0);
        return message;
    }
    std::string out;
    // Counts from index 1, so the stack must be empty when run is called. Each round pushes the
    // function and its argument, gets one result and pops it, which leaves lua_gettop at the
    // number of results.
    for (int i = 1; i <= lua_gettop(L); ++i) {
        if (i > 1) out += ",";
        // Lua's own tostring is used because lua_tostring gives null for nil and booleans, which
        // many of these chunks return.
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        out += lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_settop(L, 0);
    return out;
}

// The number is cut toward zero and then taken modulo 2^64: -2.9 becomes -2, which wraps to
// UINT64_MAX - 1, and 2^64 wraps to 0. NaN and both infinities give 0. The literal
// 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is already 9007199254740992
// before the call.
TEST(BindingNumbers, WrappingFormsTruncateAndReduce) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, uint64_t> cases[] = {
        {0, 0},
        {-0.5, 0},
        {2.9, 2},
        {-1, UINT64_MAX},
        {-2.9, UINT64_MAX - 1},
        {9007199254740993.0, 9007199254740992u},
        {18446744073709551616.0, 0},
        {-9223372036854775808.0, 9223372036854775808u},
        {1e30, 5076964154930102272u},
        {std::nan(""), 0},
        {inf, 0},
        {-inf, 0},
    };
    for (const auto& [number, value] : cases) {
        EXPECT_EQ(binding::wrap_u64(number), value) << number;
        // The 32-bit form must equal the low half of the 64-bit result, so one table serves both:
        // -1 gives 0xFFFFFFFF.
        EXPECT_EQ(binding::wrap_u32(number), static_cast<uint32_t>(value)) << number;
    }
}

// Arguments after the number are the lowest value, the highest value and the fallback for NaN.
// With -100, 100 and 7, 1e300 is held to 100, while NaN, which has no nearest bound, gives 7.
TEST(BindingNumbers, ClampHoldsTheTruncatedNumberToItsRange) {
    const std::pair<double, int64_t> cases[] = {
        {5.9, 5}, {-5.9, -5}, {1e300, 100}, {-1e300, -100}, {std::nan(""), 7}, {100.5, 100},
    };
    for (const auto& [number, value] : cases) EXPECT_EQ(binding::clamp_integer(number, -100, 100, 7), value) << number;
}

// These small functions push back what the check returned, so a chunk shows either the converted
// number or the error raised. The text given to check_size is the whole message, with no position
// or argument number added.
int sized(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(binding::check_size(L, 1, "bad size")));
    return 1;
}
int byte_in_range(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(binding::check_integer_in(L, 1, 0, 255, "bad byte")));
    return 1;
}
// No text is passed here: check_dword raises Lua's usual argument error, which names the function
// and the argument.
int dword(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(binding::check_dword(L, 1)));
    return 1;
}

// The result goes back as a double, so a large value loses digits: -1 wraps to 2^64 - 1 and prints
// as 1.844674407371e+19.
int optional_ulong(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(binding::opt_ck_ulong(L, 1, 7)));
    return 1;
}
int optional_dword(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(binding::opt_dword(L, 1, 9)));
    return 1;
}

// Each C++ function is a template argument, so its entry carries a wrapper made for that function.
// The string is the name scripts find it under, and the one Lua puts in argument errors.
const binding::Function number_functions[] = {
    binding::function<sized>("size"),
    binding::function<byte_in_range>("byte"),
    binding::function<dword>("dword"),
    binding::function<optional_ulong>("opt_ulong"),
    binding::function<optional_dword>("opt_dword"),
};

// Truncation comes before the range check: -0.5 becomes 0 and passes as a size, 255.9 passes as
// 255, but -1 and 256 are refused. luaL_dostring names a chunk after its own code, so changing a
// chunk here also changes the message expected from it.
TEST(BindingNumbers, RangeFormsRaiseTheExactMessage) {
    State state = new_state();
    lua_State* L = state.get();
    binding::open_library(L, "t", number_functions);
    // Whatever opening the library left must go, as run takes everything from index 1 up as
    // results.
    lua_settop(L, 0);
    const std::pair<const char*, const char*> cases[] = {
        {"return t.size(3.7)", "3"},
        {"return t.size(-0.5)", "0"},
        {"return t.size(-1)", "error: bad size"},
        {"return t.size(0/0)", "error: bad size"},
        {"return t.size(2^60)", "error: bad size"},
        {"return t.byte(255.9)", "255"},
        {"return t.byte(256)", "error: bad byte"},
        {"return t.dword(4294967295.5)", "4294967295"},
        {"return t.dword(-1)",
         "error: [string \"return t.dword(-1)\"]:1: bad argument #1 to 'dword' (out of DWORD range)"},
        {"return t.dword(2^32)",
         "error: [string \"return t.dword(2^32)\"]:1: bad argument #1 to 'dword' (out of DWORD range)"},
        {"return t.dword(0/0)",
         "error: [string \"return t.dword(0/0)\"]:1: bad argument #1 to 'dword' (out of DWORD range)"},
        {"return t.dword('x')",
         "error: [string \"return t.dword('x')\"]:1: bad argument #1 to 'dword' (number expected, got string)"},
        // The optional forms: none and nil give the fallback; a value converts, false does not.
        {"return t.opt_ulong()", "7"},
        {"return t.opt_ulong(nil)", "7"},
        {"return t.opt_ulong(0)", "0"},
        {"return t.opt_ulong(-1)", "1.844674407371e+19"},
        {"return t.opt_ulong(false)",
         "error: [string \"return t.opt_ulong(false)\"]:1: bad argument #1 to 'opt_ulong' (number expected, got "
         "boolean)"},
        {"return t.opt_dword(nil)", "9"},
        {"return t.opt_dword(5.5)", "5"},
        {"return t.opt_dword(-1)",
         "error: [string \"return t.opt_dword(-1)\"]:1: bad argument #1 to 'opt_dword' (out of DWORD range)"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(run(L, code), expected) << code;
}

// Arguments of different integer widths and signs print in plain decimal. In the third format %x
// adds its 0x prefix, %% gives one percent sign, the unknown %q is copied through, and %d finds no
// argument left and prints 0. A lone % at the end stays.
TEST(BindingMessages, FormatsNumbersAndTextsPlainly) {
    EXPECT_EQ(binding::format_message("got %d, expected < %d!", {size_t{7}, 4294967279LL}),
              "got 7, expected < 4294967279!");
    EXPECT_EQ(binding::format_message("%s error: %d", {"USHAInput", -1}), "USHAInput error: -1");
    EXPECT_EQ(binding::format_message("%x %% %q %d", {255u}), "0xff % %q 0");
    EXPECT_EQ(binding::format_message("ends in %", {}), "ends in %");
}

int pcsc_ok(lua_State* L) { return binding::push_pcsc_result(L, 0); }
// The code comes back to the script as a signed 32-bit number: 0x8010000C is 2148532236, and less
// 2^32 that is -2146435060.
int pcsc_failed(lua_State* L) { return binding::push_pcsc_result(L, 0x8010000CL); }
// Unlike the PC/SC form, this one keeps the value unsigned, so 0x80000000 arrives as 2147483648,
// and success and failure alike are one number.
int ck_rv(lua_State* L) { return binding::push_ck_rv(L, 0x80000000UL); }
int curl_failed(lua_State* L) { return binding::push_curl_failure(L, "Couldn't connect to server", 7); }
// A C++ exception must not travel through the interpreter's C frames. The wrapper made by
// binding::function turns it into a Lua error whose value is the what() text, which pcall then
// returns.
int throws_runtime_error(lua_State*) { throw std::runtime_error("module fault"); }

const binding::Function result_functions[] = {
    binding::function<pcsc_ok>("pcsc_ok"),
    binding::function<pcsc_failed>("pcsc_failed"),
    binding::function<ck_rv>("ck_rv"),
    binding::function<curl_failed>("curl_failed"),
    binding::function<throws_runtime_error>("throws"),
};

// A PC/SC result is true or nil with the code, a CK_RV is the bare number, and a curl failure is
// nil, text and code. The last case shows an exception caught by a script as an ordinary error.
TEST(BindingResults, TheThreeConventionsAndTheBoundary) {
    State state = new_state();
    lua_State* L = state.get();
    binding::open_library(L, "t", result_functions);
    lua_settop(L, 0);
    const std::pair<const char*, const char*> cases[] = {
        {"return t.pcsc_ok()", "true"},
        {"return t.pcsc_failed()", "nil,-2146435060"},
        {"return t.ck_rv()", "2147483648"},
        {"return t.curl_failed()", "nil,Couldn't connect to server,7"},
        {"return pcall(t.throws)", "false,module fault"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(run(L, code), expected) << code;
}

// Two types of the same size: only the tag tells them apart once a script swaps metatables.
constexpr binding::Class<uint32_t> red_class{"kvx test red"};
constexpr binding::Class<uint32_t> blue_class{"kvx test blue"};

int new_red(lua_State* L) {
    *binding::new_object(L, red_class) = 7;
    return 1;
}
// check_object raises unless the value at 1 is a blue object by its tag, so the dereference
// happens only after a match.
int blue_value(lua_State* L) {
    lua_pushnumber(L, *binding::check_object(L, 1, blue_class, "bad blue"));
    return 1;
}

// Counts the releases that found something to release. Red and held objects share it, so each test
// sets it to 0 before the part it measures.
int released = 0;
// Zero marks an object as already released. new_red stores 7, so the first call counts and clears
// it, and a later close or collection adds nothing.
void release_red(uint32_t& value) {
    if (value != 0) ++released;
    value = 0;
}

// An object holding a registry reference, released through the state.
constexpr binding::Class<int> held_class{"kvx test held"};

int new_held(lua_State* L) {
    // The object holds LUA_NOREF before luaL_ref runs, because luaL_ref can raise when memory is
    // short. The collector would then finalise an object that plainly owns no reference.
    int* reference = binding::new_object(L, held_class);
    *reference = LUA_NOREF;
    // luaL_ref pops this copy of the argument, which leaves the new object on top as the result.
    lua_pushvalue(L, 1);
    *reference = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}
// LUA_NOREF means empty, and luaL_unref ignores it. Writing it back matters: a second unref of the
// same number could free a slot the registry has since given to another value.
void release_held(lua_State* L, int& reference) {
    if (reference != LUA_NOREF) ++released;
    luaL_unref(L, LUA_REGISTRYINDEX, reference);
    reference = LUA_NOREF;
}

const binding::Function held_methods[] = {
    binding::function<binding::finalise_object<int, held_class, release_held>>("__gc"),
};

// One release function stands under both names, so an explicit close and the collector take the
// same path, and whichever comes second finds the value already 0.
const binding::Function red_methods[] = {
    binding::function<binding::release_object<uint32_t, red_class, release_red>>("__gc"),
    binding::function<binding::release_object<uint32_t, red_class, release_red>>("close"),
};
const binding::Function blue_methods[] = {
    binding::function<blue_value>("value"),
};
// Both object tests open this whole list, yet each defines only the classes that its own chunks
// create.
const binding::Function object_functions[] = {
    binding::function<new_red>("red"),
    binding::function<new_held>("held"),
};

// A script can put any metatable on a userdata with debug.setmetatable, so the metatable cannot
// prove the type. The test gives a red object blue's methods, and a plain proxy red's, and expects
// neither to be taken for the real thing.
TEST(BindingObjects, AnObjectIsRecognisedByItsExactType) {
    State state = new_state();
    lua_State* L = state.get();
    binding::define_class(L, red_class.name, red_methods);
    binding::define_class(L, blue_class.name, blue_methods);
    // define_class leaves the metatable on the stack. Blue's is on top and becomes a global for
    // the chunks, and the pop below removes red's.
    lua_setglobal(L, "blue_meta");
    lua_pop(L, 1);
    binding::open_library(L, "t", object_functions);
    lua_settop(L, 0);
    // The lookup of value succeeds through the swapped metatable, so it is check_object that
    // refuses the red object. The name in the message is '?' because pcall calls the function
    // directly, with no call site to name it.
    EXPECT_EQ(run(L, "local r = t.red(); debug.setmetatable(r, blue_meta); return pcall(r.value, r)"),
              "false,bad argument #1 to '?' (bad blue)");
    // newproxy() makes a userdata of size zero, which has no room for any tag.
    EXPECT_EQ(run(L, "return pcall(blue_meta.value, newproxy())"), "false,bad argument #1 to '?' (bad blue)");

    released = 0;
    EXPECT_EQ(run(L, "local r = t.red(); r:close(); r:close(); return 1"), "1");
    EXPECT_EQ(released, 1);
    // A blue-dressed red is not released by blue's methods, and red's __gc ignores others.
    EXPECT_EQ(run(L, "local p = newproxy(); debug.setmetatable(p, getmetatable(t.red())); p:close(); return 2"), "2");
    lua_gc(L, LUA_GCCOLLECT, 0);
    // Only the red made in the last chunk: the closed one is empty, the blue-dressed one has
    // no finaliser any more.
    EXPECT_EQ(released, 2);
}

TEST(BindingObjects, AReleaseThroughTheStateRunsOnceAndOnlyForItsType) {
    State state = new_state();
    lua_State* L = state.get();
    binding::define_class(L, held_class.name, held_methods);
    lua_pop(L, 1);
    binding::open_library(L, "t", object_functions);
    lua_settop(L, 0);
    released = 0;
    // The finaliser is called by hand on the object twice, then on a foreign userdata and on a
    // table. It must pass over the last three silently, since an error would show up in the
    // returned text.
    EXPECT_EQ(run(L,
                  "local h = t.held({}); local gc = getmetatable(h).__gc; gc(h); gc(h); gc(newproxy()); gc({});"
                  " return 1"),
              "1");
    EXPECT_EQ(released, 1);
    // The collector finds it empty after the explicit release; an unreleased one is released.
    EXPECT_EQ(run(L, "held = t.held('x'); return 2"), "2");
    // The global still refers to the second object, so this collection can only meet the first,
    // already empty one. Clearing the global below is what lets the count reach 2.
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(run(L, "held = nil; return 3"), "3");
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(released, 2);
}

// Lifetime: a parent and a child that refers to it through the registry, as a card handle
// refers to its context. Each counts its releases and its destructor runs; the child's release
// looks at its parent, which may have ended before it.
struct Lives {
    int parent_released = 0, parent_destroyed = 0;
    int child_released = 0, child_destroyed = 0;
    int parents_seen = 0;  // live parents the child's release found
} lives;

struct Parent {
    std::string name = std::string(40, 'p');  // owns memory: a skipped destructor leaks it
    ~Parent() { ++lives.parent_destroyed; }
};
// A child starts with no parent. Its vector owns heap memory for the same reason as the parent's
// string.
struct Child {
    int parent = LUA_NOREF;
    std::vector<int> owned = std::vector<int>(16);
    ~Child() { ++lives.child_destroyed; }
};

constexpr binding::Class<Parent> parent_class{"kvx test parent"};
constexpr binding::Class<Child> child_class{"kvx test child"};

void release_parent(Parent&) { ++lives.parent_released; }
// The parent is looked up with to_object, which gives null instead of raising, because this also
// runs as a finaliser. A child without a parent reads slot LUA_NOREF, finds nil there and counts
// no live parent.
void release_child(lua_State* L, Child& child) {
    ++lives.child_released;
    lua_rawgeti(L, LUA_REGISTRYINDEX, child.parent);
    if (binding::to_object(L, -1, parent_class) != nullptr) ++lives.parents_seen;
    lua_pop(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, child.parent);
    child.parent = LUA_NOREF;
}

// Both arguments are checked before anything changes, so a bad parent leaves the child's present
// reference alone. The old reference is dropped before the new one is taken, or a former parent
// would stay alive in the registry. For a first adoption it is LUA_NOREF and nothing is dropped.
int adopt(lua_State* L) {
    Child* child = binding::check_object(L, 1, child_class, "bad child");
    binding::check_object(L, 2, parent_class, "bad parent");
    lua_pushvalue(L, 2);
    luaL_unref(L, LUA_REGISTRYINDEX, child->parent);
    child->parent = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}
int new_parent(lua_State* L) {
    binding::new_object(L, parent_class);
    return 1;
}
int new_child(lua_State* L) {
    const bool with_parent = !lua_isnoneornil(L, 1);
    // Fixes the layout whatever was passed. With a parent the stack goes from parent, child to
    // child, parent by lua_insert, which is the order adopt reads, and the last settop leaves the
    // child as the result.
    lua_settop(L, 1);
    binding::new_object(L, child_class);
    if (!with_parent) return 1;
    lua_insert(L, 1);
    adopt(L);
    lua_settop(L, 1);
    return 1;
}
// "live", "ended" or "other" for the value at 1, as the child type sees it.
int life(lua_State* L) {
    // to_object gives null both for an ended child and for a foreign value, so is_ended is asked
    // second to tell the two apart.
    lua_pushstring(L, binding::to_object(L, 1, child_class)  ? "live"
                      : binding::is_ended(L, 1, child_class) ? "ended"
                                                             : "other");
    return 1;
}

const binding::Function parent_methods[] = {
    binding::function<binding::finalise_object<Parent, parent_class, release_parent>>("close"),
    binding::function<binding::finalise_object<Parent, parent_class, release_parent>>("__gc"),
};
const binding::Function child_methods[] = {
    binding::function<binding::finalise_object<Child, child_class, release_child>>("close"),
    binding::function<binding::finalise_object<Child, child_class, release_child>>("__gc"),
    binding::function<adopt>("adopt"),
};
const binding::Function family_functions[] = {
    binding::function<new_parent>("parent"),
    binding::function<new_child>("child"),
    binding::function<life>("life"),
};

// Makes a fresh state with both classes and the library. The two metatables left by define_class
// are popped, and ownership moves to the caller, whose scope decides when the state closes.
State family_state() {
    State state = new_state();
    lua_State* L = state.get();
    binding::define_class(L, parent_class.name, parent_methods);
    binding::define_class(L, child_class.name, child_methods);
    lua_pop(L, 2);
    binding::open_library(L, "t", family_functions);
    lua_settop(L, 0);
    return state;
}

// Each case ends a parent and a child in a different order: by close, by a direct __gc call, by
// the collector or by closing the state. Whatever the order, each object must be released and
// destroyed exactly once.
TEST(BindingLifetime, ParentAndChildEndOnceInEveryOrder) {
    struct Case {
        const char* name;
        const char* code;
        bool collect;      // a full collection before the state closes
        int parents_seen;  // whether the parent still lived when the child was released
    } cases[] = {
        {"child closed, then the parent, then both again",
         "local p = t.parent(); local c = t.child(p); c:close(); p:close(); c:close(); p:close()", true, 1},
        {"parent closed before its child", "local p = t.parent(); local c = t.child(p); p:close(); c:close()", true, 0},
        {"__gc by hand, then close, then the collector",
         "local p = t.parent(); local c = t.child(p); local gc = getmetatable(c).__gc;"
         " gc(c); gc(c); c:close(); getmetatable(p).__gc(p)",
         true, 1},
        {"collected: the child first, its parent in a later cycle", "local c = t.child(t.parent())", true, 1},
        {"state close: the child newer than its parent", "P = t.parent(); C = t.child(P)", false, 1},
        // the interpreter finalises the newest first: here the parent goes before its child
        {"state close: the child older than its parent", "C = t.child(); P = t.parent(); C:adopt(P)", false, 0},
        {"parent ended by hand while its child refers to it", "P = t.parent(); C = t.child(P); getmetatable(P).__gc(P)",
         false, 0},
        {"close then the state's close", "P = t.parent(); C = t.child(P); C:close()", false, 1},
    };
    for (const Case& c : cases) {
        lives = Lives{};
        {
            // The state lives in an inner block so that its closing, and the finalisers this runs,
            // are over before the counters are compared.
            State state = family_state();
            // The chunks return nothing, so any text here is an error message.
            EXPECT_EQ(run(state.get(), c.code), "") << c.name;
            if (c.collect) {
                // Two cycles are needed: in the first the child's registry reference still keeps
                // the parent alive, and only the child's release drops it, leaving the parent to
                // the second.
                lua_gc(state.get(), LUA_GCCOLLECT, 0);
                lua_gc(state.get(), LUA_GCCOLLECT, 0);
            }
        }
        // Compared with exactly 1, so a second release shows as 2 and a skipped one as 0.
        EXPECT_EQ(lives.parent_released, 1) << c.name;
        EXPECT_EQ(lives.parent_destroyed, 1) << c.name;
        EXPECT_EQ(lives.child_released, 1) << c.name;
        EXPECT_EQ(lives.child_destroyed, 1) << c.name;
        EXPECT_EQ(lives.parents_seen, c.parents_seen) << c.name;
    }
}

// An ended object is still a userdata with its metatable, so scripts can go on passing it around.
// It must be reported as ended while it keeps its own type, and adopt must refuse it because its
// C++ object has been destroyed.
TEST(BindingLifetime, AnEndedObjectIsToldFromAForeignValue) {
    State state = family_state();
    lua_State* L = state.get();
    const std::pair<const char*, const char*> cases[] = {
        {"return t.life(t.child())", "live"},
        {"local c = t.child(); c:close(); return t.life(c)", "ended"},
        {"local c = t.child(); getmetatable(c).__gc(c); return t.life(c)", "ended"},
        // an ended child dressed as a parent is neither a parent nor an ended one
        {"local c = t.child(); c:close(); debug.setmetatable(c, getmetatable(t.parent())); return t.life(c)", "other"},
        {"return t.life(newproxy(true))", "other"},
        {"return t.life({})", "other"},
        {"local c = t.child(); c:close(); return pcall(c.adopt, c, t.parent())",
         "false,bad argument #1 to '?' (bad child)"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(run(L, code), expected) << code;
}

}  // namespace
