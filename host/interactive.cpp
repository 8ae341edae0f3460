#include "host/interactive.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/chunk_loader.h"
#include "host/module_file.h"
#include "platform/line_editor.h"

namespace kvx::host {

namespace {

constexpr const char* chunk_name = "=stdin";
constexpr const char* first_prompt = "> ";
constexpr const char* continuation_prompt = ">> ";

int load_text(lua_State* L, const std::string& text) { return load_chunk(L, text.data(), text.size(), chunk_name); }

// A syntax error at the end of the text: more lines may complete it.
bool incomplete(lua_State* L, int status) {
    if (status != LUA_ERRSYNTAX) return false;
    size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    static const char eof_mark[] = "'<eof>'";
    constexpr size_t mark_length = sizeof eof_mark - 1;
    return message != nullptr && length >= mark_length &&
           std::memcmp(message + length - mark_length, eof_mark, mark_length) == 0;
}

// Loads the text as an expression whose values are printed, else as a statement; "=" asks for
// an expression only. While either form is only cut short, the load error left is that form's,
// so that more lines are read.
int load_input(lua_State* L, const std::string& text) {
    bool marked = text.compare(0, 1, "=") == 0;
    int expression_status = load_text(L, "return " + (marked ? text.substr(1) : text));
    if (expression_status == 0 || marked) return expression_status;
    bool expression_open = incomplete(L, expression_status);
    int status = load_text(L, text);
    if (expression_open && status != 0 && !incomplete(L, status)) {
        lua_pop(L, 1);
        return expression_status;
    }
    lua_remove(L, -2);
    return status;
}

// Reads and loads one statement, over as many lines as it needs. False at the end of input;
// otherwise *status is the load's (chunk or error on the stack) and *text what was read.
bool read_statement(lua_State* L, LineEditor& editor, int* status, std::string* text) {
    if (!editor.read(first_prompt, text)) return false;
    *status = load_input(L, *text);
    std::string more;
    while (incomplete(L, *status) && editor.read(continuation_prompt, &more)) {
        lua_pop(L, 1);
        *text += "\n" + more;
        *status = load_input(L, *text);
    }
    return true;
}

void print_results(lua_State* L, int first) {
    int count = lua_gettop(L) - first + 1;
    if (count <= 0) return;
    lua_getglobal(L, "print");
    lua_insert(L, first);
    report_error(L, lua_pcall(L, count, 0, 0));
}

}  // namespace

int run_interactive(lua_State* L) {
    LineEditor editor;
    std::string text;
    int status = 0;
    while (read_statement(L, editor, &status, &text)) {
        editor.remember(text);
        int base = lua_gettop(L);  // the chunk, or the load error
        if (status != 0) {
            report_error(L, status);
            continue;
        }
        status = protected_call(L, LUA_MULTRET);
        if (status != 0) {
            report_error(L, status);
        } else {
            print_results(L, base);
        }
        lua_settop(L, base - 1);
        fflush(stdout);
    }
    return exit_success;
}

}  // namespace kvx::host
