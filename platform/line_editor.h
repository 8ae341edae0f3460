// Reading the lines a user types: with line editing and history when standard input is a
// terminal, plain reading with no prompt otherwise (a pipe, a file).
#pragma once
#include <string>

#include "platform/dynlib.h"

namespace kvx {

class LineEditor {
public:
    LineEditor();
    ~LineEditor();
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    // One line without its line end; false at the end of input. The prompt is shown only on
    // a terminal.
    bool read(const char* prompt, std::string* line);
    // Adds a line to the history (on a terminal with line editing; otherwise nothing).
    void remember(const std::string& line);

    bool terminal() const { return terminal_; }
    bool editing() const { return readline_ != nullptr; }

private:
    bool terminal_ = false;
    LibHandle library_ = nullptr;
    char* (*readline_)(const char*) = nullptr;
    int (*add_history_)(const char*) = nullptr;
};

}  // namespace kvx
