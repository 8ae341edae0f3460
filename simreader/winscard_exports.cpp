// The PC/SC entry points of kvx_simreader.so, under pcsc-lite's plain names so that the file
// can stand in for libpcsclite.so.1. Each forwards to the one simulator of the process.
#include "simreader/simulator.h"

#include "build_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

#define KVX_EXPORT extern "C" __attribute__((visibility("default")))

using kvx::simreader::Simulator;

KVX_EXPORT const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
KVX_EXPORT const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
KVX_EXPORT const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace {

std::shared_ptr<Simulator> make_simulator(std::string_view text, const std::string& name) {
    std::string error;
    std::optional<kvx::simreader::Description> description = kvx::simreader::parse_description(text, name, &error);
    if (!description) {
        std::fprintf(stderr, "kvx_simreader: %s\n", error.c_str());
        return nullptr;
    }
    kvx::simreader::SimulatorOptions options;
    options.handshake_key = kvx::settings::pcsc_handshake_key;
    return std::make_shared<Simulator>(std::move(*description), std::move(options));
}

std::shared_ptr<Simulator> simulator_from_environment() {
    const char* path = std::getenv("KVX_SIMREADER_CARD");
    if (!path || !*path) return make_simulator(kvx::simreader::default_description_text(), "(built-in)");
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    if (file.is_open()) text << file.rdbuf();
    if (!file.is_open() || file.bad()) {
        std::fprintf(stderr, "kvx_simreader: %s: cannot read: %s\n", path, std::strerror(errno));
        return nullptr;
    }
    return make_simulator(text.str(), path);
}

// The simulator of the process: made from the environment at the first call, replaced only
// by kvx_simreader_load_description. Null when the description was refused: every call fails.
std::mutex instance_mutex;
bool instance_made = false;
std::shared_ptr<Simulator> instance;

std::shared_ptr<Simulator> simulator() {
    std::lock_guard<std::mutex> lock(instance_mutex);
    if (!instance_made) {
        instance = simulator_from_environment();
        instance_made = true;
    }
    return instance;
}

// No C++ exception may leave an entry point into a C caller.
template <typename Call> LONG forward(Call call) {
    try {
        std::shared_ptr<Simulator> current = simulator();
        return current ? call(*current) : SCARD_F_INTERNAL_ERROR;
    } catch (const std::bad_alloc&) {
        return SCARD_E_NO_MEMORY;
    } catch (const std::exception&) {
        return SCARD_F_INTERNAL_ERROR;
    }
}

}  // namespace

KVX_EXPORT LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
    return forward([&](Simulator& s) { return s.EstablishContext(scope, reserved1, reserved2, context); });
}

KVX_EXPORT LONG SCardReleaseContext(SCARDCONTEXT context) {
    return forward([&](Simulator& s) { return s.ReleaseContext(context); });
}

KVX_EXPORT LONG SCardIsValidContext(SCARDCONTEXT context) {
    return forward([&](Simulator& s) { return s.IsValidContext(context); });
}

KVX_EXPORT LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readers_length) {
    return forward([&](Simulator& s) { return s.ListReaders(context, groups, readers, readers_length); });
}

KVX_EXPORT LONG SCardListReaderGroups(SCARDCONTEXT context, LPSTR groups, LPDWORD groups_length) {
    return forward([&](Simulator& s) { return s.ListReaderGroups(context, groups, groups_length); });
}

KVX_EXPORT LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID memory) {
    std::free(const_cast<void*>(memory));
    return SCARD_S_SUCCESS;
}

KVX_EXPORT LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share_mode, DWORD preferred_protocols,
                             LPSCARDHANDLE card, LPDWORD active_protocol) {
    return forward([&](Simulator& s) {
        return s.Connect(context, reader, share_mode, preferred_protocols, card, active_protocol);
    });
}

KVX_EXPORT LONG SCardReconnect(SCARDHANDLE card, DWORD share_mode, DWORD preferred_protocols, DWORD initialization,
                               LPDWORD active_protocol) {
    return forward([&](Simulator& s) {
        return s.Reconnect(card, share_mode, preferred_protocols, initialization, active_protocol);
    });
}

KVX_EXPORT LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    return forward([&](Simulator& s) { return s.Disconnect(card, disposition); });
}

KVX_EXPORT LONG SCardBeginTransaction(SCARDHANDLE card) {
    return forward([&](Simulator& s) { return s.BeginTransaction(card); });
}

KVX_EXPORT LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    return forward([&](Simulator& s) { return s.EndTransaction(card, disposition); });
}

KVX_EXPORT LONG SCardStatus(SCARDHANDLE card, LPSTR reader_name, LPDWORD reader_length, LPDWORD state, LPDWORD protocol,
                            LPBYTE atr, LPDWORD atr_length) {
    return forward(
        [&](Simulator& s) { return s.Status(card, reader_name, reader_length, state, protocol, atr, atr_length); });
}

KVX_EXPORT LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
    return forward([&](Simulator& s) { return s.GetStatusChange(context, timeout, states, count); });
}

KVX_EXPORT LONG SCardControl(SCARDHANDLE card, DWORD code, LPCVOID send, DWORD send_length, LPVOID receive,
                             DWORD receive_length, LPDWORD returned) {
    return forward(
        [&](Simulator& s) { return s.Control(card, code, send, send_length, receive, receive_length, returned); });
}

KVX_EXPORT LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send, DWORD send_length,
                              SCARD_IO_REQUEST* receive_pci, LPBYTE receive, LPDWORD receive_length) {
    return forward([&](Simulator& s) {
        return s.Transmit(card, send_pci, send, send_length, receive_pci, receive, receive_length);
    });
}

KVX_EXPORT LONG SCardCancel(SCARDCONTEXT context) {
    return forward([&](Simulator& s) { return s.Cancel(context); });
}

KVX_EXPORT LONG SCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD value_length) {
    return forward([&](Simulator& s) { return s.GetAttrib(card, attribute, value, value_length); });
}

KVX_EXPORT LONG SCardSetAttrib(SCARDHANDLE card, DWORD attribute, LPCBYTE value, DWORD value_length) {
    return forward([&](Simulator& s) { return s.SetAttrib(card, attribute, value, value_length); });
}

// Not PC/SC: replaces the description as if the process started afresh with it (contexts,
// handles and call counts gone), for in-process fuzzing and tests. 0, or -1 with the message
// on standard error as at start-up.
KVX_EXPORT int kvx_simreader_load_description(const char* text, size_t length, const char* name) {
    try {
        std::shared_ptr<Simulator> replacement =
            make_simulator(std::string_view(text ? text : "", text ? length : 0), name ? name : "(loaded)");
        std::lock_guard<std::mutex> lock(instance_mutex);
        instance = replacement;
        instance_made = true;
        return replacement ? 0 : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

KVX_EXPORT const char* pcsc_stringify_error(LONG result) { return kvx::simreader::result_text(result); }
