#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/files.h"

extern char** environ;

namespace kvx {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Children that were not waited for, reaped whenever another one starts so they do not
// linger as zombies in a long-running script.
std::mutex unwaited_mutex;
std::vector<pid_t> unwaited;

void reap_unwaited() {
    std::lock_guard<std::mutex> hold(unwaited_mutex);
    for (size_t i = 0; i < unwaited.size();) {
        int status = 0;
        pid_t done = waitpid(unwaited[i], &status, WNOHANG);
        if (done == unwaited[i] || (done < 0 && errno == ECHILD)) {
            unwaited[i] = unwaited.back();
            unwaited.pop_back();
        } else {
            ++i;
        }
    }
}

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    bool prepare(const std::string* folder) {
        if (folder != nullptr && posix_spawn_file_actions_addchdir_np(&actions_, folder->c_str()) != 0) return false;
        // Like a process created without inherited handles: only the standard streams pass.
        if (posix_spawn_file_actions_addclosefrom_np(&actions_, 3) != 0) return false;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        return posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) return words;

    std::string program;
    for (bool quoted = false; at < line.size() && (quoted || !is_blank(line[at])); ++at) {
        if (line[at] == '"')
            quoted = !quoted;
        else
            program += line[at];
    }
    words.push_back(std::move(program));

    for (;;) {
        while (at < line.size() && is_blank(line[at])) ++at;
        if (at == line.size()) break;
        std::string word;
        bool quoted = false;
        while (at < line.size()) {
            size_t backslashes = 0;
            while (at < line.size() && line[at] == '\\') ++backslashes, ++at;
            if (at < line.size() && line[at] == '"') {
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                    ++at;
                } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
                    word += '"';
                    at += 2;
                } else {
                    quoted = !quoted;
                    ++at;
                }
                continue;
            }
            word.append(backslashes, '\\');
            if (at == line.size() || (!quoted && is_blank(line[at]))) break;
            word += line[at++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

int run_process(std::string_view command_line, const std::string* folder, bool wait) {
    reap_unwaited();
    std::vector<std::string> words = split_command_line(command_line);
    if (words.empty() || words[0].empty()) return -1;
    // The child enters its folder before the program is looked up; a relative program path
    // names the caller's file, as it does on Windows.
    if (folder != nullptr && words[0][0] != '/' && words[0].find('/') != std::string::npos) {
        std::string here = current_folder();
        if (!here.empty()) words[0] = here + "/" + words[0];
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    SpawnSettings settings;
    if (!settings.prepare(folder)) return -1;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], settings.actions(), settings.attributes(), argv.data(), environ) != 0) return -1;
    if (!wait) {
        std::lock_guard<std::mutex> hold(unwaited_mutex);
        unwaited.push_back(pid);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace kvx
