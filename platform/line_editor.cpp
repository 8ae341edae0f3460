#include "platform/line_editor.h"

#include <editline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kvx {

namespace {

// libedit is loaded only here, for a session on a terminal: a module run never pays for it,
// and without it a session still reads plain lines.
constexpr const char* editline_library = "libedit.so.2";

}  // namespace

LineEditor::LineEditor() : terminal_(isatty(STDIN_FILENO) == 1) {
    if (!terminal_) return;
    library_ = dynlib_load(editline_library);
    auto readline_entry = reinterpret_cast<decltype(&::readline)>(dynlib_symbol(library_, "readline"));
    auto add_history_entry = reinterpret_cast<decltype(&::add_history)>(dynlib_symbol(library_, "add_history"));
    if (readline_entry == nullptr || add_history_entry == nullptr) {
        dynlib_free(library_);
        library_ = nullptr;
        return;
    }
    readline_ = readline_entry;
    add_history_ = add_history_entry;
}

// libedit stays loaded for the rest of the process: it may leave handlers behind (signals,
// the terminal's state at exit) that must not point into an unloaded library.
LineEditor::~LineEditor() = default;

bool LineEditor::read(const char* prompt, std::string* line) {
    if (readline_ != nullptr) {
        char* text = readline_(prompt);
        if (text == nullptr) {
            fputc('\n', stdout);  // the shell's prompt starts on a line of its own
            return false;
        }
        line->assign(text);
        free(text);
        return true;
    }
    if (terminal_) {
        fputs(prompt, stdout);
        fflush(stdout);
    }
    char* text = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&text, &capacity, stdin);
    if (length < 0) {
        free(text);
        if (terminal_) fputc('\n', stdout);
        return false;
    }
    if (length > 0 && text[length - 1] == '\n') --length;
    line->assign(text, static_cast<size_t>(length));
    free(text);
    return true;
}

void LineEditor::remember(const std::string& line) {
    if (add_history_ != nullptr && !line.empty()) add_history_(line.c_str());
}

}  // namespace kvx
