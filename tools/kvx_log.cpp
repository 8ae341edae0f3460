// kvx-log: prints the clear text of a kvx diagnostics log, for support engineers.
// It only reads: the log folder and the file are never written.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/build_description.h"
#include "log/log_reader.h"
#include "platform/files.h"

namespace {

using namespace kvx;

constexpr int exit_damaged = 1;  // the text was printed, but the file is cut or damaged
constexpr int exit_refused = 2;  // usage, unreadable file, not a log

constexpr size_t chunk_size = 64 * 1024;
constexpr auto follow_interval = std::chrono::milliseconds(200);

const char* program = "kvx-log";

// On standard output when asked for (--help), on standard error after a usage error.
void usage(FILE* out) {
    fprintf(out,
            "usage: %s [-f] FILE [FILE ...]\n"
            "Prints the records of kvx log files (enciphered or clear text).\n"
            "  -f, --follow  keep reading as the log grows (Ctrl-C ends)\n"
            "  --version     the version and the build's settings (a log opens only with the\n"
            "                kvx-log of a build with the same KVX_LOG_KEY, KVX_LOG_IV and KVX_LOG_SALT)\n"
            "  -h, --help    this text\n"
            "Exit status: 0 all printed, 1 the file is cut or damaged, 2 usage or not a kvx log.\n"
            "See man kvx-log.\n",
            program);
}

bool print(const std::string& text) {
    if (text.empty()) return true;
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
}

class LogFile {
public:
    explicit LogFile(const char* path) : path_(path) {}

    // Opens the file and checks its header; false (after the message) when it is no log.
    bool open() {
        int error = 0;
        file_ = open_for_reading(path_, &error);
        if (!file_.is_open()) return refuse(std::string("cannot open it: ") + strerror(error));
        FileInfo info;
        if (!file_info(file_.fd(), &info)) return refuse(std::string("cannot read it: ") + strerror(errno));
        if (info.directory) return refuse("is a folder, not a log file");
        stream_ = !info.regular;
        uint8_t header[log_header_size];
        size_t got = 0;
        if (!read_exactly(header, sizeof header, &got)) return false;
        switch (check_log_header(header, got)) {
        case LogHeaderCheck::Valid:
            return true;
        case LogHeaderCheck::TooShort:
            return refuse("not a kvx log: shorter than the 16-byte log header");
        case LogHeaderCheck::NotALog:
            return refuse("not a kvx log: it does not start with the log header \"Salted__\"");
        case LogHeaderCheck::OtherSettings:
            return refuse(
                "written by a kvx build with other log settings (the salt in its header "
                "differs): read it with that build's kvx-log");
        }
        return false;
    }

    // Prints what the file holds now; false after a read or output failure (reported).
    bool print_available() {
        std::vector<char> bytes;
        if (stream_) {
            if (!stream_rest_.empty()) {
                std::vector<char> rest;
                rest.swap(stream_rest_);
                if (!take(rest)) return false;
            }
            if (!read_to_end(file_.fd(), &bytes)) return fail_read();
            return take(bytes);
        }
        for (;;) {
            FileInfo info;
            if (!file_info(file_.fd(), &info)) return fail_read();
            uint64_t offset = log_header_size + reader_.consumed();
            if (info.size < offset) {
                message("the file got shorter while it was read: it was truncated or replaced");
                shrunk_ = true;
                return false;
            }
            if (info.size == offset) return true;
            size_t count = static_cast<size_t>(std::min<uint64_t>(chunk_size, info.size - offset));
            bytes.resize(count);
            if (!read_all_at(file_.fd(), bytes.data(), count, offset)) return fail_read();
            if (!take(bytes)) return false;
        }
    }

    // The exit status once the end of the file was reached, after any message.
    int finish() {
        std::string text;
        reader_.finish(&text);
        if (!print_text(text)) return exit_refused;
        if (reader_.start() == LogBodyReader::Start::Unreadable) {
            message(
                "cannot decipher it: the log is damaged at its start, or was written by a "
                "build with other log keys");
            return exit_damaged;
        }
        if (shrunk_) return exit_damaged;
        if (reader_.consumed() > 0 && last_ != '\n') {
            message("the file ends inside a record: it was cut short (the text up to there is above)");
            return exit_damaged;
        }
        return 0;
    }

    bool unreadable() const { return reader_.start() == LogBodyReader::Start::Unreadable; }
    bool shrunk() const { return shrunk_; }
    bool output_failed() const { return output_failed_; }

private:
    bool take(const std::vector<char>& bytes) {
        std::string text;
        reader_.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text);
        return print_text(text);
    }

    bool print_text(const std::string& text) {
        if (text.empty()) return true;
        last_ = text.back();
        if (!print(text)) {
            output_failed_ = true;
            return refuse(std::string("cannot write the text out: ") + strerror(errno));
        }
        return true;
    }

    bool read_exactly(uint8_t* out, size_t size, size_t* got) {
        if (stream_) {
            // A stream is read whole: the header's bytes first, the rest held for later.
            std::vector<char> bytes;
            if (!read_to_end(file_.fd(), &bytes)) return fail_read();
            *got = std::min(bytes.size(), size);
            memcpy(out, bytes.data(), *got);
            if (bytes.size() > size) stream_rest_.assign(bytes.begin() + size, bytes.end());
            return true;
        }
        FileInfo info;
        if (!file_info(file_.fd(), &info)) return fail_read();
        *got = static_cast<size_t>(std::min<uint64_t>(info.size, size));
        if (*got > 0 && !read_all_at(file_.fd(), out, *got, 0)) return fail_read();
        return true;
    }

    bool fail_read() { return refuse(std::string("read failed: ") + strerror(errno)); }

    bool refuse(const std::string& text) {
        message(text);
        return false;
    }

    void message(const std::string& text) { fprintf(stderr, "%s: %s: %s\n", program, path_.c_str(), text.c_str()); }

    std::string path_;
    FileHandle file_;
    bool stream_ = false;
    std::vector<char> stream_rest_;  // a stream's bytes after the header, until the header is checked
    bool shrunk_ = false;
    bool output_failed_ = false;
    char last_ = '\n';
    LogBodyReader reader_;
};

// One file, to its end; the exit status.
int read_file(const char* path) {
    LogFile log(path);
    if (!log.open()) return exit_refused;
    if (!log.print_available()) return log.shrunk() ? log.finish() : exit_refused;
    return log.finish();
}

int follow_file(const char* path) {
    LogFile log(path);
    if (!log.open()) return exit_refused;
    if (!log.print_available()) return log.shrunk() ? log.finish() : exit_refused;
    while (!log.unreadable()) {
        std::this_thread::sleep_for(follow_interval);
        if (!log.print_available()) break;
    }
    if (log.output_failed()) return exit_refused;
    return log.finish();
}

}  // namespace

int main(int argc, char** argv) {
    bool follow = false;
    std::vector<const char*> paths;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (options_end || word.size() < 2 || word[0] != '-') {
            paths.push_back(argv[i]);
        } else if (word == "--") {
            options_end = true;
        } else if (word == "-f" || word == "--follow") {
            follow = true;
        } else if (word == "-h" || word == "--help") {
            usage(stdout);
            return fflush(stdout) == 0 ? 0 : exit_refused;
        } else if (word == "--version") {
            printf("kvx-log %s\n%s", build_version().c_str(), build_settings_description().c_str());
            return fflush(stdout) == 0 ? 0 : exit_refused;
        } else {
            fprintf(stderr, "%s: unknown option %s\n", program, word.c_str());
            usage(stderr);
            return exit_refused;
        }
    }
    if (paths.empty()) {
        usage(stderr);
        return exit_refused;
    }
    if (follow) {
        if (paths.size() > 1) {
            fprintf(stderr, "%s: -f follows one file, not %zu\n", program, paths.size());
            return exit_refused;
        }
        return follow_file(paths[0]);
    }
    if (paths.size() == 1) return read_file(paths[0]);
    // Several files (a shell pattern over the log folder): each under a heading, as tail does.
    int status = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string heading = std::string(i == 0 ? "" : "\n") + "==> " + paths[i] + " <==\n";
        if (!print(heading)) {
            fprintf(stderr, "%s: cannot write the text out: %s\n", program, strerror(errno));
            return exit_refused;
        }
        status = std::max(status, read_file(paths[i]));
    }
    return status;
}
