// kvx's own external plug-in (installed as derururade.so beside kvx): PIN dialogs on the
// controlling terminal, messages on standard error, and no PIN pad.
//
// PINs are read from /dev/tty with echo off; the terminal's mode is put back on every way out,
// also when a signal (Ctrl-C, SIGTERM, a hang-up) ends the dialog: the dialog is then
// cancelled and the signals passed on to the dispositions the host had. Ctrl-Z stops kvx with
// the mode put back; once continued, echo goes off again and the prompt is repeated. A PIN
// lives only in the caller's buffers and in this call's line buffer, which is wiped before
// returning. With no controlling terminal every dialog is cancelled.
#include <kvx/plugin.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// ---- The terminal and the signals that may end a dialog

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t signal_count = sizeof ending_signals / sizeof ending_signals[0];

// Shared with the signal handler, which may only restore the mode and note the signal.
int terminal_fd = -1;
termios saved_mode;
volatile sig_atomic_t mode_changed = 0;
// One mark per ending signal: signals that come together are all passed on afterwards.
volatile sig_atomic_t caught[signal_count] = {};

void on_ending_signal(int signal) {
    if (mode_changed) {
        tcsetattr(terminal_fd, TCSANOW, &saved_mode);
        mode_changed = 0;
    }
    for (size_t i = 0; i < signal_count; ++i)
        if (ending_signals[i] == signal) caught[i] = 1;
}

// Ctrl-Z (SIGTSTP) during a dialog: the stop itself is made where the dialog waits for input.
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

bool any_caught() {
    for (size_t i = 0; i < signal_count; ++i)
        if (caught[i]) return true;
    return false;
}

// Holds the ending signals back for a scope; waits that should let them through pass `previous`.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int signal : ending_signals) sigaddset(&ending, signal);
        sigaddset(&ending, SIGTSTP);
        pthread_sigmask(SIG_BLOCK, &ending, &previous);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    sigset_t previous;
};

void wipe(void* memory, size_t size) {
    if (memory != nullptr && size > 0) explicit_bzero(memory, size);
}

// One dialog's hold on the terminal: opened, the ending signals caught, and on the way out
// the mode restored, the host's handlers put back and a caught signal raised again.
class TerminalDialog {
public:
    TerminalDialog() {
        terminal_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_fd < 0 || tcgetattr(terminal_fd, &saved_mode) != 0) {
            close_terminal();
            return;
        }
        for (size_t i = 0; i < signal_count; ++i) caught[i] = 0;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;  // no SA_RESTART: a wait for input returns EINTR
        sigemptyset(&action.sa_mask);
        for (int signal : ending_signals) sigaddset(&action.sa_mask, signal);
        for (size_t i = 0; i < signal_count; ++i) {
            sigaction(ending_signals[i], nullptr, &host_actions_[i]);
            // A signal the host ignores stays ignored.
            if (host_actions_[i].sa_handler != SIG_IGN) sigaction(ending_signals[i], &action, nullptr);
        }
        stop_requested = 0;
        action.sa_handler = on_stop_signal;
        sigaction(SIGTSTP, nullptr, &host_stop_action_);
        if (host_stop_action_.sa_handler != SIG_IGN) sigaction(SIGTSTP, &action, nullptr);
        open_ = true;
    }

    ~TerminalDialog() {
        if (!open_) return;
        echo_on();
        for (size_t i = 0; i < signal_count; ++i) sigaction(ending_signals[i], &host_actions_[i], nullptr);
        sigaction(SIGTSTP, &host_stop_action_, nullptr);
        close_terminal();
        for (size_t i = 0; i < signal_count; ++i)
            if (caught[i]) raise(ending_signals[i]);
        if (stop_requested) raise(SIGTSTP);
    }

    TerminalDialog(const TerminalDialog&) = delete;
    TerminalDialog& operator=(const TerminalDialog&) = delete;

    bool is_open() const { return open_; }
    bool interrupted() const { return any_caught(); }

    void say(const char* text) {
        size_t left = std::strlen(text);
        while (left > 0) {
            ssize_t n = write(terminal_fd, text, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text += n;
            left -= static_cast<size_t>(n);
        }
    }

    // Reads one line with echo off into out (size bytes, zero-terminated). False when the
    // user ended input, a signal came or the terminal failed; *too_long when the line did not
    // fit (out is then empty).
    bool read_secret(const char* prompt, char* out, size_t size, bool* too_long) {
        *too_long = false;
        // The ending signals wait until the wait for input, which lets them through: one cannot
        // come between the mode change and its mark (leaving echo off), nor between the check
        // below and the wait (leaving the dialog waiting for a key).
        SignalsHeld held;
        // Echo goes off before the prompt shows: what is typed after it is neither shown nor
        // dropped by the flush of typed-ahead input.
        if (!echo_off()) return false;
        say(prompt);
        size_t length = 0;
        bool ended = false, complete = false;
        while (!ended && !interrupted()) {
            if (stop_requested) {
                // The shell puts its own mode back while the job is stopped: after it continues,
                // echo goes off again and the prompt is shown again.
                stop_for_shell();
                if (!echo_off()) break;
                say(prompt);
                continue;
            }
            pollfd input{terminal_fd, POLLIN, 0};
            if (ppoll(&input, 1, nullptr, &held.previous) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            char byte = 0;
            ssize_t n = read(terminal_fd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = true;
                break;
            }
            if (byte == '\n' || byte == '\r') {
                complete = true;
                break;
            }
            if (length + 1 < size)
                out[length++] = byte;
            else
                *too_long = true;
        }
        echo_on();
        say("\n");
        if (!complete || interrupted() || *too_long) length = 0;
        wipe(out + length, size - length);
        return complete && !interrupted() && !*too_long;
    }

private:
    bool echo_off() {
        termios quiet = saved_mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        mode_changed = 1;
        if (tcsetattr(terminal_fd, TCSAFLUSH, &quiet) != 0) {
            mode_changed = 0;
            return false;
        }
        return true;
    }

    void echo_on() {
        if (!mode_changed) return;
        tcsetattr(terminal_fd, TCSANOW, &saved_mode);
        mode_changed = 0;
    }

    // Stops as Ctrl-Z asked, with the terminal's mode put back, until the job is continued.
    void stop_for_shell() {
        stop_requested = 0;
        echo_on();
        struct sigaction mine {};
        sigaction(SIGTSTP, &host_stop_action_, &mine);
        sigset_t stop, held;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        pthread_sigmask(SIG_UNBLOCK, &stop, &held);
        raise(SIGTSTP);
        pthread_sigmask(SIG_SETMASK, &held, nullptr);
        sigaction(SIGTSTP, &mine, nullptr);
    }

    static void close_terminal() {
        if (terminal_fd >= 0) close(terminal_fd);
        terminal_fd = -1;
    }

    struct sigaction host_actions_[signal_count] {};
    struct sigaction host_stop_action_ {};
    bool open_ = false;
};

// ---- The dialogs

constexpr int tries = 3;

// Asks for one PIN until it fits the buffer; false when cancelled.
bool ask_pin(TerminalDialog& dialog, const char* prompt, char* out, size_t size) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        bool too_long = false;
        if (dialog.read_secret(prompt, out, size, &too_long)) return true;
        if (!too_long) return false;
        char text[96];
        std::snprintf(text, sizeof text, "That is too long: at most %zu characters.\n", size - 1);
        dialog.say(text);
    }
    return false;
}

// A new PIN typed twice; false when cancelled or the two never matched.
bool ask_new_pin(TerminalDialog& dialog, char* out, size_t size) {
    char repeated[KVX_PIN_BUFFER_SIZE * 2];
    const size_t repeated_size = size < sizeof repeated ? size : sizeof repeated;
    bool done = false;
    for (int attempt = 0; attempt < tries && !done; ++attempt) {
        if (!ask_pin(dialog, "New PIN: ", out, size)) break;
        if (!ask_pin(dialog, "New PIN again: ", repeated, repeated_size)) break;
        done = std::strcmp(out, repeated) == 0;
        if (!done) dialog.say("The two PINs differ.\n");
    }
    wipe(repeated, sizeof repeated);
    return done;
}

bool run_dialog(TerminalDialog& dialog, int32_t kind, char* first, size_t first_size, char* second,
                size_t second_size) {
    switch (kind) {
    case KVX_REQUEST_PIN:
        dialog.say("Signature PIN required.\n");
        return ask_pin(dialog, "PIN: ", first, first_size);
    case KVX_REQUEST_PIN_MAIN:
        return ask_pin(dialog, "PIN: ", first, first_size);
    case KVX_REQUEST_UNLOCK_PIN:
        if (second == nullptr) return false;
        dialog.say("Unblocking the PIN.\n");
        return ask_pin(dialog, "PUK: ", second, second_size) && ask_new_pin(dialog, first, first_size);
    case KVX_REQUEST_CHANGE_PIN:
    case KVX_REQUEST_CHANGE_PIN_ALT:
        if (second == nullptr) return false;
        dialog.say(kind == KVX_REQUEST_CHANGE_PIN_ALT ? "The PIN must be changed.\n" : "Changing the PIN.\n");
        return ask_pin(dialog, "Current PIN: ", second, second_size) && ask_new_pin(dialog, first, first_size);
    default:
        return false;
    }
}

const char* message_text(int32_t code) {
    switch (code) {
    case 0:
        return "The operation completed.";
    case 1:
        return "The PIN is wrong.";
    case 2:
        return "The PIN is blocked.";
    case 3:
        return "Please insert your card.";
    case 4:
        return "The card was removed.";
    case 5:
        return "This card is not supported.";
    case 6:
        return "The operation failed.";
    case 7:
        return "The PIN was changed.";
    case 8:
        return "The PIN was unblocked.";
    default:
        return nullptr;
    }
}

}  // namespace

extern "C" {

int32_t extplg_Init(int32_t) { return 0; }

int32_t extplg_Finalize(int32_t) { return 0; }

// The second buffer holds the current PIN (or the PUK), the first the new PIN.
int32_t extplg_Request(int32_t kind, char* first, int32_t first_size, char* second, int32_t second_size, int32_t*) {
    if (first == nullptr || first_size < 2) return 0;
    const size_t first_bytes = static_cast<size_t>(first_size);
    const size_t second_bytes = second != nullptr && second_size >= 2 ? static_cast<size_t>(second_size) : 0;
    if (second_bytes == 0) second = nullptr;
    bool completed = false;
    {
        TerminalDialog dialog;
        if (dialog.is_open()) completed = run_dialog(dialog, kind, first, first_bytes, second, second_bytes);
        if (!completed) {
            // Nothing half-typed is left behind, also before a caught signal is raised again.
            wipe(first, first_bytes);
            wipe(second, second_bytes);
        }
    }
    return completed ? KVX_REQUEST_COMPLETED : 0;
}

int32_t extplg_Message(int32_t code) {
    char text[64];
    const char* known = message_text(code);
    if (known == nullptr) {
        std::snprintf(text, sizeof text, "Message %d.", static_cast<int>(code));
        known = text;
    }
    std::fprintf(stderr, "%s\n", known);
    std::fflush(stderr);
    return 1;
}

int32_t pin_pad_ctl(int32_t, SCARDCONTEXT, SCARDHANDLE, const char*, int32_t) {
    return static_cast<int32_t>(SCARD_E_READER_UNSUPPORTED);
}

int32_t pin_pad_ctl_ex(int32_t, SCARDCONTEXT, SCARDHANDLE, const char*, PinPadRequest*) {
    return static_cast<int32_t>(SCARD_E_READER_UNSUPPORTED);
}

}  // extern "C"
