// The simulated resource manager through its PC/SC-shaped calls: handshake, connections,
// injected faults and the recovery they call for, sharing, transactions and state changes.
#include "simreader/simulator.h"

#include "services/iso9797.h"
#include "tests/unit/test_hex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace kvx;

namespace {

using kvx::simreader::EntryPoint;
using kvx::simreader::Simulator;

const std::vector<uint8_t> kKey = unhex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
const char kSelect[] = "00A4040008A00000004B565801";

class SimReader : public ::testing::Test {
protected:
    // The clock moves only when a test moves it (or, with auto_advance, on every reading).
    void start(const std::string& text, uint64_t auto_advance = 0) {
        std::string error;
        auto description = kvx::simreader::parse_description(text, "t.card", &error);
        ASSERT_TRUE(description) << error;
        kvx::simreader::SimulatorOptions options;
        std::memcpy(options.handshake_key.share_a, kKey.data(), 24);  // share_b stays zero
        options.now_ms = [this, auto_advance] { return now += auto_advance; };
        options.poll_interval_ms = 0;
        sim = std::make_unique<Simulator>(std::move(*description), std::move(options));
        ASSERT_EQ(sim->EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    }
    void start_default() { start(std::string(kvx::simreader::default_description_text())); }

    SCARDHANDLE connect(const char* reader = "Simulated Reader 0", DWORD share = SCARD_SHARE_SHARED,
                        DWORD preferred = SCARD_PROTOCOL_T1, LONG expect = SCARD_S_SUCCESS) {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(sim->Connect(context, reader, share, preferred, &card, &protocol), expect) << reader;
        return card;
    }

    // The response as hex, or the failing result as "ERROR xxxxxxxx".
    std::string transmit(SCARDHANDLE card, const std::string& command, DWORD buffer = 1024,
                         const SCARD_IO_REQUEST* pci = &kT1) {
        std::vector<uint8_t> apdu = unhex(command), answer(buffer);
        DWORD length = buffer;
        LONG result = sim->Transmit(card, pci, apdu.data(), apdu.size(), nullptr, answer.data(), &length);
        if (result != SCARD_S_SUCCESS) return error(result);
        return hex(answer.data(), length);
    }
    static std::string error(LONG result) {
        char text[32];
        std::snprintf(text, sizeof text, "ERROR %08lX", static_cast<unsigned long>(result) & 0xFFFFFFFFu);
        return text;
    }
    LONG reconnect(SCARDHANDLE card, DWORD init = SCARD_RESET_CARD) {
        DWORD protocol = 0;
        return sim->Reconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, init, &protocol);
    }
    LONG status(SCARDHANDLE card) {
        char name[256];
        uint8_t atr[36];
        DWORD name_length = sizeof name, atr_length = sizeof atr, state = 0, protocol = 0;
        return sim->Status(card, name, &name_length, &state, &protocol, atr, &atr_length);
    }
    SCARD_READERSTATE reader_state(const char* name, DWORD current = SCARD_STATE_UNAWARE) {
        SCARD_READERSTATE state{};
        state.szReader = name;
        state.dwCurrentState = current;
        return state;
    }

    static constexpr SCARD_IO_REQUEST kT1 = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    static constexpr SCARD_IO_REQUEST kT0 = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
    uint64_t now = 1000;
    std::unique_ptr<Simulator> sim;
    SCARDCONTEXT context = 0;
};

TEST_F(SimReader, HandshakeAnswersTheMacOrRefusesAsDescribed) {
    const uint8_t challenge[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const std::optional<iso9797::Mac> expected =
        iso9797::retail_mac(iso9797::Des3Key(kKey.data()), iso9797::ByteView(challenge, 8));
    ASSERT_TRUE(expected);
    const uint8_t* mac = expected->data();
    struct Case {
        const char* mode;
        LONG result;
        std::string answer;
    };
    const Case cases[] = {
        {"answer", SCARD_S_SUCCESS, hex(mac, 8)},
        {"unchanged", SCARD_S_SUCCESS, hex(challenge, 8)},
        {"wrong", SCARD_S_SUCCESS, hex(mac, 7) + hex(std::vector<uint8_t>{uint8_t(mac[7] ^ 1)}.data(), 1)},
        {"fail", SCARD_F_INTERNAL_ERROR, hex(challenge, 8)},
    };
    for (const Case& c : cases) {
        start(std::string("handshake ") + c.mode + "\nfault SCardEstablishContext 2 io\n");
        uint8_t exchange[8];
        std::memcpy(exchange, challenge, 8);
        SCARDCONTEXT trial = 0;
        EXPECT_EQ(sim->EstablishContext(SCARD_SCOPE_SYSTEM, reinterpret_cast<LPCVOID>(kvx::simreader::kHandshakeMarker),
                                        exchange, &trial),
                  c.result)
            << c.mode;
        EXPECT_EQ(hex(exchange, 8), c.answer) << c.mode;
        // The fixture's own establish was call 1; the handshake is not counted, so the fault at 2 waits.
        EXPECT_EQ(sim->calls(EntryPoint::EstablishContext), 1u);
    }
}

TEST_F(SimReader, ListsReadersInEveryBufferStyle) {
    start_default();
    const std::string expected("Simulated Reader 0\0Simulated Reader 1\0\0", 39);
    DWORD length = 0;
    EXPECT_EQ(sim->ListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, expected.size());
    char small[10];
    length = sizeof small;
    EXPECT_EQ(sim->ListReaders(context, nullptr, small, &length), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, expected.size());
    char* allocated = nullptr;
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(sim->ListReaders(context, nullptr, reinterpret_cast<LPSTR>(&allocated), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(allocated, length), expected);
    std::free(allocated);
    EXPECT_EQ(sim->ListReaders(context + 1, nullptr, nullptr, &length), SCARD_E_INVALID_HANDLE);

    start("");
    EXPECT_EQ(sim->ListReaders(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(SimReader, ConnectNegotiatesTheOfferedProtocols) {
    start("reader T0 only\nprotocols T0\nreader Both\nreader Empty\ncard absent\n");
    connect("T0 only", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_PROTO_MISMATCH);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(sim->Connect(context, "T0 only", SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &card, &protocol), 0);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T0);
    EXPECT_EQ(transmit(card, kSelect, 1024, &kT1), error(SCARD_E_PROTO_MISMATCH));
    EXPECT_EQ(transmit(card, kSelect, 1024, nullptr), error(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(transmit(card, "00CA0000", 1024, &kT0), "6D00");
    EXPECT_EQ(sim->Connect(context, "Both", SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &card, &protocol), 0);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
    connect("Empty", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_NO_SMARTCARD);
    connect("Nowhere", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_UNKNOWN_READER);
    connect("Both", 7, SCARD_PROTOCOL_T1, SCARD_E_INVALID_VALUE);
    // A direct connection needs no card.
    EXPECT_EQ(sim->Connect(context, "Empty", SCARD_SHARE_DIRECT, 0, &card, &protocol), 0);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_UNDEFINED);
}

TEST_F(SimReader, DefaultCardRunsTheDemoSession) {
    start_default();
    SCARDHANDLE card = connect();
    EXPECT_EQ(transmit(card, kSelect), "6F0A8408A00000004B5658019000");
    EXPECT_EQ(transmit(card, "00A4040002AAAA"), "6A82");
    EXPECT_EQ(transmit(card, "00B0000000"), "6982");
    EXPECT_EQ(transmit(card, "002000810431323334"), "9000");
    EXPECT_EQ(transmit(card, "00B0000000"),
              "68656C6C6F2066726F6D207468652073696D756C617465642063617264"
              "9000");
    char name[256];
    uint8_t atr[36];
    DWORD name_length = sizeof name, atr_length = sizeof atr, state = 0, protocol = 0;
    ASSERT_EQ(sim->Status(card, name, &name_length, &state, &protocol, atr, &atr_length), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "Simulated Reader 0");
    EXPECT_EQ(name_length, 19u);
    // The upper 16 bits count the card's events, as pcscd's do: it was there from the start.
    EXPECT_EQ(state, DWORD(0x10000 | SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE));
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
    EXPECT_EQ(hex(atr, atr_length), "3B8A80014B56582053494D20303118");
    // A reset by reconnecting loses the verified PIN.
    EXPECT_EQ(reconnect(card), SCARD_S_SUCCESS);
    EXPECT_EQ(transmit(card, "00B0000000"), "6982");
    EXPECT_EQ(sim->Disconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(sim->Disconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(sim->Disconnect(0, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(SimReader, ResetAndPowerLossLastUntilTheHandleReconnects) {
    for (const char* kind : {"reset", "unpowered"}) {
        LONG warning = std::string(kind) == "reset" ? SCARD_W_RESET_CARD : SCARD_W_UNPOWERED_CARD;
        start(std::string(kvx::simreader::default_description_text()) + "fault SCardTransmit 2 " + kind + "\n");
        SCARDHANDLE card = connect(), other = connect();
        EXPECT_EQ(transmit(card, "002000810431323334"), "9000");
        EXPECT_EQ(sim->BeginTransaction(card), SCARD_S_SUCCESS);
        EXPECT_EQ(transmit(card, kSelect), error(warning)) << kind;
        EXPECT_EQ(transmit(card, kSelect), error(warning)) << kind;  // not a one-shot
        EXPECT_EQ(status(card), warning);
        EXPECT_EQ(sim->BeginTransaction(other), warning);
        EXPECT_EQ(reconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        EXPECT_EQ(transmit(card, "00B0000000"), "6982") << kind;                         // the reset lost the PIN
        EXPECT_EQ(sim->EndTransaction(card, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);  // and the transaction
        EXPECT_EQ(status(other), warning);                                               // still pending for the other
        EXPECT_EQ(reconnect(other), SCARD_S_SUCCESS);
        EXPECT_EQ(status(other), SCARD_S_SUCCESS);
        // other's reset-reconnect reset the card under card
        EXPECT_EQ(status(card), SCARD_W_RESET_CARD);
    }
}

TEST_F(SimReader, OneShotFaultsFollowTheirCallRanges) {
    start(std::string(kvx::simreader::default_description_text()) +
          "fault SCardTransmit 1-3 nocard\nfault SCardTransmit 5 io\nfault SCardTransmit 6 protocol\n"
          "fault SCardTransmit 8- oversize\nfault SCardConnect 2 nocard\n");
    SCARDHANDLE card = connect();
    for (int call = 1; call <= 3; ++call) EXPECT_EQ(transmit(card, kSelect), error(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(transmit(card, kSelect), "6F0A8408A00000004B5658019000");
    EXPECT_EQ(transmit(card, kSelect), error(1117));
    EXPECT_EQ(transmit(card, kSelect), error(SCARD_E_PROTO_MISMATCH));
    EXPECT_EQ(transmit(card, kSelect), "6F0A8408A00000004B5658019000");
    // Oversize: more than the largest extended answer; the needed length is reported.
    std::vector<uint8_t> apdu = unhex(kSelect), answer(kvx::simreader::kOversizeAnswer);
    DWORD length = 65538;
    EXPECT_EQ(sim->Transmit(card, &kT1, apdu.data(), apdu.size(), nullptr, answer.data(), &length),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, kvx::simreader::kOversizeAnswer);
    const std::string oversize = transmit(card, kSelect, kvx::simreader::kOversizeAnswer);
    EXPECT_EQ(oversize.size(), 2 * kvx::simreader::kOversizeAnswer);
    EXPECT_EQ(oversize.substr(oversize.size() - 6), "5A9000");
    EXPECT_EQ(sim->calls(EntryPoint::Transmit), 9u);
    connect("Simulated Reader 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_NO_SMARTCARD);
    connect();
}

TEST_F(SimReader, RemovedReaderIsGoneForGood) {
    start(std::string(kvx::simreader::default_description_text()) + "fault SCardStatus 1 removed\n");
    SCARDHANDLE card = connect();
    EXPECT_EQ(status(card), SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(transmit(card, kSelect), error(SCARD_E_READER_UNAVAILABLE));
    EXPECT_EQ(reconnect(card), SCARD_E_READER_UNAVAILABLE);
    connect("Simulated Reader 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_UNKNOWN_READER);
    char names[64];
    DWORD length = sizeof names;
    ASSERT_EQ(sim->ListReaders(context, nullptr, names, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(names, length), std::string("Simulated Reader 1\0\0", 20));
    // Its name is unknown now, as any name that never was a reader's (pcscd's answer).
    for (const char* name : {"Simulated Reader 0", "Never a reader"}) {
        SCARD_READERSTATE state = reader_state(name);
        state.dwEventState = 0x55;
        EXPECT_EQ(sim->GetStatusChange(context, 0, &state, 1), SCARD_E_UNKNOWN_READER) << name;
        EXPECT_EQ(state.dwEventState, 0u) << name;
    }
    EXPECT_EQ(sim->Disconnect(card, SCARD_RESET_CARD), SCARD_S_SUCCESS);
}

TEST_F(SimReader, LateCardIsPoweringOrEmptyUntilItAppears) {
    start("reader Late\ncard after 1500\natr 3B00\nreader Empty\ncard after 1500 empty\n");
    SCARD_READERSTATE states[2] = {reader_state("Late"), reader_state("Empty")};
    ASSERT_EQ(sim->GetStatusChange(context, 0, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED | SCARD_STATE_CHANGED));
    EXPECT_EQ(states[0].cbAtr, 0u);
    EXPECT_EQ(states[1].dwEventState, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    connect("Late", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_NOT_READY);
    connect("Empty", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_NO_SMARTCARD);
    // Nothing changes while the time has not come: a zero timeout reports the timeout.
    states[0].dwCurrentState = states[0].dwEventState;
    states[1].dwCurrentState = states[1].dwEventState;
    EXPECT_EQ(sim->GetStatusChange(context, 0, states, 2), SCARD_E_TIMEOUT);
    now += 1500;
    ASSERT_EQ(sim->GetStatusChange(context, 0, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, DWORD(0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(hex(states[0].rgbAtr, states[0].cbAtr), "3B00");
    EXPECT_EQ(states[1].dwEventState & 0xFFFF, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    SCARDHANDLE card = connect("Late");
    SCARD_READERSTATE in_use = reader_state("Late");
    ASSERT_EQ(sim->GetStatusChange(context, 0, &in_use, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(in_use.dwEventState & SCARD_STATE_INUSE);
    EXPECT_NE(card, 0);
}

TEST_F(SimReader, WaitingForAChangeEndsByTimeOrByCancel) {
    start("reader Late\ncard after 800 empty\nreader Still\n", 100);
    SCARD_READERSTATE state = reader_state("Late", SCARD_STATE_EMPTY);
    EXPECT_EQ(sim->GetStatusChange(context, 300, &state, 1), SCARD_E_TIMEOUT);
    EXPECT_EQ(sim->GetStatusChange(context, INFINITE, &state, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(state.dwEventState & SCARD_STATE_PRESENT);

    // A cancel with nobody waiting cancels nothing later.
    EXPECT_EQ(sim->Cancel(context), SCARD_S_SUCCESS);
    SCARD_READERSTATE still = reader_state("Still", SCARD_STATE_PRESENT);
    std::atomic<LONG> result{1};
    std::thread waiter([&] { result = sim->GetStatusChange(context, INFINITE, &still, 1); });
    while (result == 1) {
        sim->Cancel(context);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result.load(), SCARD_E_CANCELLED);
}

TEST_F(SimReader, SharingTransactionsAndDispositions) {
    start_default();
    SCARDHANDLE exclusive = connect("Simulated Reader 0", SCARD_SHARE_EXCLUSIVE);
    connect("Simulated Reader 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(sim->Disconnect(exclusive, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    SCARDHANDLE a = connect(), b = connect();
    connect("Simulated Reader 0", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(sim->EndTransaction(a, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(sim->BeginTransaction(a), SCARD_S_SUCCESS);
    EXPECT_EQ(sim->BeginTransaction(a), SCARD_S_SUCCESS);  // nested on the same handle
    EXPECT_EQ(sim->BeginTransaction(b), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(sim->EndTransaction(b, SCARD_LEAVE_CARD), SCARD_E_SHARING_VIOLATION);  // not b's to end
    // b's command waits until a's transaction has ended, as with pcscd.
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread waiting([&] {
        answer = transmit(b, kSelect);
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered);
    EXPECT_EQ(sim->EndTransaction(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered);  // still held once
    EXPECT_EQ(sim->EndTransaction(a, 9), SCARD_E_INVALID_VALUE);
    EXPECT_EQ(sim->EndTransaction(a, SCARD_RESET_CARD), SCARD_S_SUCCESS);
    waiting.join();
    EXPECT_EQ(answer, error(SCARD_W_RESET_CARD));  // and then meets the reset a left
    EXPECT_EQ(status(b), SCARD_W_RESET_CARD);      // a's reset reached b
    EXPECT_EQ(status(a), SCARD_S_SUCCESS);
    EXPECT_EQ(reconnect(b, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(sim->Disconnect(a, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(status(b), SCARD_W_UNPOWERED_CARD);
    // Releasing the context drops its handles.
    EXPECT_EQ(sim->ReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(status(b), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(sim->ReleaseContext(context), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(sim->IsValidContext(context), SCARD_E_INVALID_HANDLE);
}

}  // namespace
