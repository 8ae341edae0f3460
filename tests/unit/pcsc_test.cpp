// The pure parts of the pcsc library: the loader's configuration scan, the reader list, and
// the masking of reference data in the transmit log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "libex/pcsc/apdu_text.h"
#include "libex/pcsc/card.h"
#include "libex/pcsc/pcsc_api.h"
#include "process_log.h"
#include "test_hex.h"

namespace {

using namespace kvx;
using namespace kvx::pcsc;

std::string bytes_of(const std::string& hex_text) {
    auto bytes = unhex(hex_text);
    return std::string(bytes.begin(), bytes.end());
}

TEST(PcscApduText, MasksTheDataOfEveryCommandThatCarriesReferenceData) {
    struct Case {
        const char* apdu;
        bool masked;
        const char* text;
    } cases[] = {
        {"002000010431323334", true, "\\x00\\x20\\x00\\x01\\x04********"},
        {"0021000104313233", true, "\\x00\\x21\\x00\\x01\\x04******"},
        {"00240001083132333435363738", true, "\\x00\\x24\\x00\\x01\\x08****************"},
        {"0026000102aabb", true, "\\x00\\x26\\x00\\x01\\x02****"},
        {"0028000102aabb", true, "\\x00\\x28\\x00\\x01\\x02****"},
        {"002c000102aabb", true, "\\x00\\x2c\\x00\\x01\\x02****"},
        // secure messaging class, Le after the data, and a wrong Lc: all masked past Lc
        {"0c2000010231320000", true, "\\x0c\\x20\\x00\\x01\\x02********"},
        {"0020000101313233", true, "\\x00\\x20\\x00\\x01\\x01******"},
        // extended Lc (00 hi lo), with and without a two-byte Le
        {"002000010000023132", true, "\\x00\\x20\\x00\\x01\\x00\\x00\\x02****"},
        {"0020000100000231320000", true, "\\x00\\x20\\x00\\x01\\x00\\x00\\x02********"},
        // a zero Lc before data is no extended Lc: the bytes after it are PIN bytes
        {"00200001003132333435", true, "\\x00\\x20\\x00\\x01\\x00**********"},
        {"002000010000013132333435", true, "\\x00\\x20\\x00\\x01\\x00**************"},
        // a retry-counter query has no data at all
        {"0020000100", true, "\\x00\\x20\\x00\\x01\\x00"},
        {"00200001", true, "\\x00\\x20\\x00\\x01"},
        {"00a4040c07a0000002471001", false, ""},
        {"00b0000000", false, ""},
        {"0022000100", false, ""},
        {"00", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        const std::string apdu = bytes_of(c.apdu);
        EXPECT_EQ(carries_reference_data(apdu), c.masked) << c.apdu;
        if (c.masked) {
            EXPECT_EQ(masked_apdu_text(apdu), c.text) << c.apdu;
        }
    }
}

TEST(PcscConfiguration, OnlyTheFirstAltscardLineCounts) {
    struct Case {
        const char* name;
        std::string text;
        bool found;
        std::string value;
    } cases[] = {
        {"plain", "altscard=kvx_simreader.so\n", true, "kvx_simreader.so"},
        {"first of two", "altscard=first.so\naltscard=second.so\n", true, "first.so"},
        {"after other lines", "# readers\nother=1\naltscard=lib.so\n", true, "lib.so"},
        {"no line end", "altscard=lib.so", true, "lib.so"},
        {"value cut at a blank", "altscard=my lib.so\n", true, "my"},
        {"value cut at 255", "altscard=" + std::string(300, 'x') + "\n", true, std::string(255, 'x')},
        {"blank before the key", " altscard=lib.so\n", false, ""},
        {"key in capitals", "ALTSCARD=lib.so\n", false, ""},
        {"empty value", "altscard=\n", false, ""},
        {"empty file", "", false, ""},
        // a line longer than 1023 characters is read in pieces; a piece can hold the key
        {"key inside a long line", std::string(1023, '#') + "altscard=piece.so\n", true, "piece.so"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        std::FILE* file = fmemopen(text.data(), text.size() + (text.empty() ? 1 : 0), "r");
        ASSERT_NE(file, nullptr);
        std::string value;
        EXPECT_EQ(find_altscard(file, &value), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.name;
        }
        std::fclose(file);
    }
}

TEST(PcscReaderList, SplitsTheMultiStringInItsOrder) {
    const char two[] = "Virtual PCD 00 00\0Virtual PCD 00 01\0";
    EXPECT_EQ(split_multi_string(two, sizeof two),
              (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
    const char empty[] = "\0";
    EXPECT_TRUE(split_multi_string(empty, 1).empty());
    EXPECT_TRUE(split_multi_string(empty, 0).empty());
    // a library that leaves out the last terminator still gives every name
    const char unterminated[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(split_multi_string(unterminated, sizeof unterminated), (std::vector<std::string>{"a", "bc"}));
}

TEST(PcscResults, ReachScriptsAsSigned32BitNumbers) {
    EXPECT_EQ(script_code(SCARD_E_NO_SMARTCARD), -2146435060);
    EXPECT_EQ(script_code(SCARD_E_UNEXPECTED), -2146435041);
    EXPECT_EQ(script_code(1117), 1117);
    EXPECT_EQ(script_code(SCARD_S_SUCCESS), 0);
}

TEST(PcscBuiltinHeaders, UseThePlatformLayout) {
    EXPECT_EQ(builtin_t0_pci.dwProtocol, 1u);
    EXPECT_EQ(builtin_t1_pci.dwProtocol, 2u);
    EXPECT_EQ(builtin_raw_pci.dwProtocol, static_cast<unsigned long>(SCARD_PROTOCOL_RAW));
    for (const SCARD_IO_REQUEST* header : {&builtin_t0_pci, &builtin_t1_pci, &builtin_raw_pci})
        EXPECT_EQ(header->cbPciLength, 16u);
}

// Stand-in entry points for a library that reports "T=0 or T=1" as a connection's active
// protocol, which neither pcsc-lite nor the simulated reader ever does: transmit then asks
// SCardStatus once and sends the header of the protocol it learns.
struct ProtocolProbe {
    LONG status_result = SCARD_S_SUCCESS;
    DWORD status_protocol = 0;
    int status_calls = 0;
    const SCARD_IO_REQUEST* sent_pci = nullptr;
} probe;

LONG probe_status(SCARDHANDLE, LPSTR reader, LPDWORD reader_length, LPDWORD state, LPDWORD protocol, LPBYTE,
                  LPDWORD atr_length) {
    ++probe.status_calls;
    if (probe.status_result != SCARD_S_SUCCESS) return probe.status_result;
    reader[0] = '\0';
    *reader_length = 1;
    *state = SCARD_PRESENT;
    *protocol = probe.status_protocol;
    *atr_length = 0;
    return SCARD_S_SUCCESS;
}

LONG probe_transmit(SCARDHANDLE, const SCARD_IO_REQUEST* pci, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE received,
                    LPDWORD received_length) {
    probe.sent_pci = pci;
    received[0] = 0x90;
    received[1] = 0x00;
    *received_length = 2;
    return SCARD_S_SUCCESS;
}

TEST(PcscTransmit, AsksForTheActiveProtocolWhenTheHandleHoldsEither) {
    const PcscApi saved = pcsc_api;
    pcsc_api = PcscApi{};
    pcsc_api.SCardStatus = probe_status;
    pcsc_api.SCardTransmit = probe_transmit;
    pcsc_api.t0_pci = &builtin_t0_pci;
    pcsc_api.t1_pci = &builtin_t1_pci;
    pcsc_api.raw_pci = &builtin_raw_pci;
    struct Case {
        LONG status_result;
        DWORD reported;
        DWORD stored;
        const SCARD_IO_REQUEST* sent;
        std::vector<std::string> lines;  // the records before the transmit's own
    } cases[] = {
        {SCARD_S_SUCCESS,
         SCARD_PROTOCOL_T1,
         SCARD_PROTOCOL_T1,
         &builtin_t1_pci,
         {"detecting active protocol...\n", "detected active protocol: 2\n"}},
        {SCARD_S_SUCCESS,
         SCARD_PROTOCOL_T0,
         SCARD_PROTOCOL_T0,
         &builtin_t0_pci,
         {"detecting active protocol...\n", "detected active protocol: 1\n"}},
        // detection failed: the handle keeps "either", which has no header of its own
        {SCARD_E_NO_SMARTCARD,
         0,
         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
         nullptr,
         {"detecting active protocol...\n", "active protocol detection failed: SCardStatus()==0x8010000c\n",
          "*** WARNING *** pcsc_scardhandle_transmit: not using transmit PCI structure\n"}},
    };
    for (const Case& c : cases) {
        probe = ProtocolProbe{c.status_result, c.reported};
        CardHandle handle;
        handle.hCard = 7;
        handle.protocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        std::string response;
        const std::vector<std::string> records = logtest::records_added_by([&] {
            EXPECT_EQ(transmit(&handle, std::string("\x00\xA4\x00\x0C", 4), SCARDCONTEXT{1}, &response),
                      SCARD_S_SUCCESS);
        });
        if (log_can_write()) {
            ASSERT_GE(records.size(), c.lines.size());
            EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + c.lines.size()), c.lines);
            EXPECT_EQ(records[c.lines.size()].rfind("SCardTransmit(0x7, ", 0), 0u) << records[c.lines.size()];
        }
        EXPECT_EQ(response, std::string("\x90\x00", 2));
        EXPECT_EQ(probe.status_calls, 1);
        EXPECT_EQ(handle.protocol, c.stored);
        EXPECT_EQ(probe.sent_pci, c.sent);
        // Once known, the protocol is not asked again.
        if (c.status_result == SCARD_S_SUCCESS) {
            transmit(&handle, std::string("\x00\xB0\x00\x00\x00", 5), SCARDCONTEXT{1}, &response);
            EXPECT_EQ(probe.status_calls, 1);
        }
    }
    pcsc_api = saved;
}

}  // namespace
