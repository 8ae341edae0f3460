// The curl library's cores: its constant tables (checked against the libcurl header where the
// names still exist) and the growing body buffer of url_post.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION  // the table holds 7.19.4 names that libcurl now marks old
#include <curl/curl.h>

#include "libex/curl/body_buffer.h"
#include "libex/curl/constants.h"
#include "libex/curl/described_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

using namespace kvx::curl;

// The set inserts fail on a repeated name or number. find_option must return the very row being
// visited, and null for numbers the table lacks, including CURLOPT_CRLFILE and CURLOPT_PRIVATE,
// which libcurl does know.
TEST(CurlConstants, TablesHaveTheirSizesAndUniqueKeys) {
    EXPECT_EQ(error_names().size, 68u);
    EXPECT_EQ(options().size, 113u);
    std::set<std::string> option_keys;
    std::set<long> option_numbers;
    for (const Option& o : options()) {
        EXPECT_TRUE(option_keys.insert(o.key).second) << o.key;
        EXPECT_TRUE(option_numbers.insert(o.number).second) << o.key;
        EXPECT_EQ(find_option(o.number), &o) << o.key;
    }
    EXPECT_EQ(find_option(12345), nullptr);
    EXPECT_EQ(find_option(CURLOPT_CRLFILE), nullptr);
    EXPECT_EQ(find_option(CURLOPT_PRIVATE), nullptr);
}

// Compares the tables' numbers with the constants of the libcurl header this test is built with,
// for a chosen set of names.
TEST(CurlConstants, ValuesMatchTheLibcurlHeader) {
    const std::map<std::string, long> header_options = {
        {"PORT", CURLOPT_PORT},
        {"TIMEOUT", CURLOPT_TIMEOUT},
        {"POSTFIELDSIZE", CURLOPT_POSTFIELDSIZE},
        {"FTPSSLAUTH", CURLOPT_FTPSSLAUTH},
        {"INFILESIZE_LARGE", CURLOPT_INFILESIZE_LARGE},
        {"POSTFIELDSIZE_LARGE", CURLOPT_POSTFIELDSIZE_LARGE},
        {"NOPROGRESS", CURLOPT_NOPROGRESS},
        {"FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION},
        {"TCP_NODELAY", CURLOPT_TCP_NODELAY},
        {"URL", CURLOPT_URL},
        {"POSTFIELDS", CURLOPT_POSTFIELDS},
        {"COOKIEFILE", CURLOPT_COOKIEFILE},
        {"CAINFO", CURLOPT_CAINFO},
        {"FTP_ACCOUNT", CURLOPT_FTP_ACCOUNT},
        {"HTTPHEADER", CURLOPT_HTTPHEADER},
        {"HTTPPOST", CURLOPT_HTTPPOST},
        {"HTTP200ALIASES", CURLOPT_HTTP200ALIASES},
        {"WRITEFUNCTION", CURLOPT_WRITEFUNCTION},
        {"READFUNCTION", CURLOPT_READFUNCTION},
        {"PROGRESSFUNCTION", CURLOPT_PROGRESSFUNCTION},
        {"HEADERFUNCTION", CURLOPT_HEADERFUNCTION},
        {"IOCTLFUNCTION", CURLOPT_IOCTLFUNCTION},
        {"WRITEDATA", CURLOPT_WRITEDATA},
        {"READDATA", CURLOPT_READDATA},
        {"PROGRESSDATA", CURLOPT_PROGRESSDATA},
        {"HEADERDATA", CURLOPT_HEADERDATA},
        {"IOCTLDATA", CURLOPT_IOCTLDATA},
    };
    for (const Option& o : options()) {
        // Rows whose name is not in the map are passed over, so the table may hold names the
        // header no longer has.
        auto it = header_options.find(o.key);
        if (it != header_options.end()) {
            EXPECT_EQ(o.number, it->second) << o.key;
        }
    }
    // The row index is the error code itself, so the order of the names matters: 68 rows cover
    // codes 0 to 67, and LOGIN_DENIED is the last.
    const Table<const char*> errors = error_names();
    EXPECT_STREQ(errors.rows[CURLE_WRITE_ERROR], "WRITE_ERROR");
    EXPECT_STREQ(errors.rows[CURLE_ABORTED_BY_CALLBACK], "ABORTED_BY_CALLBACK");
    EXPECT_STREQ(errors.rows[CURLE_COULDNT_RESOLVE_HOST], "COULDNT_RESOLVE_HOST");
    EXPECT_STREQ(errors.rows[67], "LOGIN_DENIED");

    std::map<std::string, double> info;
    for (const NamedValue& v : info_codes()) info[v.key] = v.value;
    // The size is checked before the lookups because operator[] adds a missing name with the value
    // 0.
    EXPECT_EQ(info.size(), 30u);
    EXPECT_EQ(info["INFO_RESPONSE_CODE"], CURLINFO_RESPONSE_CODE);
    EXPECT_EQ(info["INFO_COOKIELIST"], CURLINFO_COOKIELIST);
    EXPECT_EQ(info["INFO_LASTSOCKET"], CURLINFO_LASTSOCKET);
    EXPECT_EQ(info["INFO_CONTENT_TYPE"], CURLINFO_CONTENT_TYPE);
}

// Each callback kind has a function option and a data option, and both must lead back to it. The
// cast from the loop counter relies on the kinds being numbered from 0 without gaps.
TEST(CurlConstants, CallbackOptionsPairByKind) {
    for (int i = 0; i < callback_kind_count; ++i) {
        const auto kind = static_cast<CallbackKind>(i);
        EXPECT_EQ(find_option(function_option(kind))->kind, OptionClass::callback_function);
        EXPECT_EQ(find_option(data_option(kind))->kind, OptionClass::callback_data);
        EXPECT_EQ(callback_kind(function_option(kind)), kind);
        EXPECT_EQ(callback_kind(data_option(kind)), kind);
    }
    // Pins one pair to the header, since two kinds with their options exchanged would still pass
    // the round trip above.
    EXPECT_EQ(data_option(CallbackKind::header), CURLOPT_HEADERDATA);
}

// The type follows from the range the code lies in, and a range's round lower bound belongs to the
// range below it: 0x200000 is still text, 0x200002 is an integer. Above 0x400000 only the two
// known lists count as lists, because reading another kind of pointer as a list would walk foreign
// memory.
TEST(CurlConstants, InfoTypesByRange) {
    const struct {
        long long info;
        InfoType type;
    } cases[] = {
        {0, InfoType::invalid},
        {-5, InfoType::invalid},
        {0x100000, InfoType::invalid},
        {0x100001, InfoType::text},
        {0x200000, InfoType::text},
        {0x200002, InfoType::integer},
        {0x300000, InfoType::integer},
        {0x300003, InfoType::real},
        {0x400000, InfoType::real},
        {CURLINFO_SSL_ENGINES, InfoType::string_list},
        {CURLINFO_COOKIELIST, InfoType::string_list},
        // Pointers to structures and sockets live above 0x400000 too: never read as lists.
        {CURLINFO_CERTINFO, InfoType::invalid},
        {CURLINFO_TLS_SSL_PTR, InfoType::invalid},
        {CURLINFO_ACTIVESOCKET, InfoType::invalid},
        // The 64-bit sizes and times.
        {CURLINFO_SIZE_DOWNLOAD_T, InfoType::large_integer},
        {CURLINFO_RETRY_AFTER, InfoType::large_integer},
        {0x600000, InfoType::invalid},
        {0x700001, InfoType::invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(info_type(c.info), c.type) << std::hex << c.info;
}

// When length plus size passes the capacity, the new capacity is the old one plus four times the
// size: 4096 + 4 * 16384 = 69632. An exact fit does not grow, as with 16384 + 53248 = 69632. A
// result of 0 means that the sum would overflow.
TEST(BodyBuffer, GrowsByFourTimesTheChunkThatDoesNotFit) {
    const struct {
        size_t capacity, length, size, grown;
    } cases[] = {
        {4096, 0, 16384, 69632},  // the first chunk of 16 KiB
        {4096, 0, 4096, 4096},    // fits exactly
        {4096, 1, 4096, 4096 + 4 * 4096},
        {69632, 16384, 53248, 69632},
        {4096, 0, 0, 4096},
        {4096, 0, SIZE_MAX / 2, 0},  // would overflow: cannot grow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grown_capacity(c.capacity, c.length, c.size), c.grown) << c.capacity << " " << c.size;
    }
}

// Chunks grow from 1000 to 39883 bytes, so the buffer has to move to more room several times. The
// zero byte at the start of each would cut the body short if it were handled as a C string.
TEST(BodyBuffer, KeepsEveryByteAcrossGrowth) {
    BodyBuffer body;
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.capacity(), 4096u);
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        std::string chunk(1000 + 997 * i, static_cast<char>(i));
        chunk[0] = '\0';
        ASSERT_TRUE(body.append(chunk.data(), chunk.size()));
        expected += chunk;
    }
    EXPECT_EQ(body.bytes(), expected);
    EXPECT_GE(body.capacity(), expected.size());
    // A chunk that cannot fit leaves the body as it was.
    EXPECT_FALSE(body.append(expected.data(), SIZE_MAX / 2));
    EXPECT_EQ(body.bytes(), expected);
}

// With 4096 bytes of room, the second chunk of 4000 would ask for 4096 + 4 * 4000 = 20096, which
// is held to 10000. The third would make 12000 bytes, so it is refused whole and 8000 remain. A
// refusal does not close the buffer: 2000 more still fit exactly.
TEST(BodyBuffer, RefusesWhatPassesItsLimitAndNeverHoldsMoreRoom) {
    BodyBuffer body(10000);
    const std::string chunk(4000, 'x');
    EXPECT_TRUE(body.append(chunk.data(), chunk.size()));
    EXPECT_TRUE(body.append(chunk.data(), chunk.size()));
    EXPECT_LE(body.capacity(), 10000u);  // the growth by four chunks is held to the limit
    EXPECT_FALSE(body.over_limit());
    EXPECT_FALSE(body.append(chunk.data(), chunk.size()));
    EXPECT_TRUE(body.over_limit());
    EXPECT_EQ(body.bytes().size(), 8000u);
    EXPECT_TRUE(body.append(chunk.data(), 2000));  // exactly up to the limit
    EXPECT_EQ(body.bytes().size(), 10000u);
    EXPECT_FALSE(body.append(chunk.data(), 1));
}

// A libcurl's description of itself, as curl_easy_option_next walks it.
const curl_easyoption described_rows[] = {
    {"PINNEDPUBLICKEY", CURLOPT_PINNEDPUBLICKEY, CURLOT_STRING, 0},
    {"SSLVERSION", CURLOPT_SSLVERSION, CURLOT_VALUES, 0},  // in the fixed table
    {"TCP_KEEPALIVE", CURLOPT_TCP_KEEPALIVE, CURLOT_LONG, 0},
    {"FILE", CURLOPT_WRITEDATA, CURLOT_CBPTR, CURLOT_FLAG_ALIAS},
    {"WRITEDATA", CURLOPT_WRITEDATA, CURLOT_CBPTR, 0},
    {"MAX_RECV_SPEED_LARGE", CURLOPT_MAX_RECV_SPEED_LARGE, CURLOT_OFF_T, 0},
    {"RESOLVE", CURLOPT_RESOLVE, CURLOT_SLIST, 0},
    {"CAINFO_BLOB", CURLOPT_CAINFO_BLOB, CURLOT_BLOB, 0},
    {"DEBUGFUNCTION", CURLOPT_DEBUGFUNCTION, CURLOT_FUNCTION, 0},
    {"STDERR", CURLOPT_STDERR, CURLOT_OBJECT, 0},
    {"SOMETHING_NEW", CURLOPT_LASTENTRY, CURLOT_LONG, 0},  // made a later libcurl's below
    {"ENCODING", CURLOPT_ACCEPT_ENCODING, CURLOT_STRING, CURLOT_FLAG_ALIAS},
    {"ACCEPT_ENCODING", CURLOPT_ACCEPT_ENCODING, CURLOT_STRING, 0},
    {nullptr, CURLOPT_LASTENTRY, CURLOT_LONG, 0},
};

// As a later libcurl would describe an option: a number and a type past this header's enums.
curl_easyoption* later_rows() {
    // Static, because next_described hands out pointers into this copy and steps from one to the
    // next across calls. It has the same length as described_rows, including the nameless row that
    // ends the walk.
    static curl_easyoption rows[sizeof described_rows / sizeof described_rows[0]];
    static bool made = false;
    if (!made) {
        std::memcpy(rows, described_rows, sizeof rows);
        for (curl_easyoption& row : rows) {
            // The last row's name is null, so it is tested before a string is made from it.
            if (row.name && std::string(row.name) == "SOMETHING_NEW") {
                const int id = 99999, type = 42;
                // The bytes are copied in because casting a number outside an enum's range is
                // undefined in C++. This relies on both enums being as wide as int.
                std::memcpy(&row.id, &id, sizeof id);
                std::memcpy(&row.type, &type, sizeof type);
            }
        }
        made = true;
    }
    return rows;
}

// Follows the contract of curl_easy_option_next: null asks for the first row, a row asks for the
// one after it, and null comes back at the end.
const curl_easyoption* next_described(const curl_easyoption* previous) {
    const curl_easyoption* next = previous ? previous + 1 : later_rows();
    return next->name ? next : nullptr;
}

// Reads the rows above as libcurl's own description. Callbacks, objects and unknown types must
// come out as refused, so that no script value is passed for them.
TEST(DescribedOptions, TypesNamesBeyondTheTableAndPreferredNames) {
    EXPECT_TRUE(read_described_options(nullptr).empty());  // libcurl older than 7.73
    const std::vector<DescribedOption> described = read_described_options(next_described);
    // All 14 rows but the closing one, aliases included.
    ASSERT_EQ(described.size(), 13u);
    const struct {
        long number;
        const char* name;
        DescribedType type;
    } cases[] = {
        {CURLOPT_PINNEDPUBLICKEY, "PINNEDPUBLICKEY", DescribedType::string},
        {CURLOPT_SSLVERSION, "SSLVERSION", DescribedType::long_value},
        {CURLOPT_TCP_KEEPALIVE, "TCP_KEEPALIVE", DescribedType::long_value},
        {CURLOPT_WRITEDATA, "WRITEDATA", DescribedType::refused},  // not the alias FILE
        {CURLOPT_MAX_RECV_SPEED_LARGE, "MAX_RECV_SPEED_LARGE", DescribedType::large_value},
        {CURLOPT_RESOLVE, "RESOLVE", DescribedType::string_list},
        {CURLOPT_CAINFO_BLOB, "CAINFO_BLOB", DescribedType::blob},
        {CURLOPT_DEBUGFUNCTION, "DEBUGFUNCTION", DescribedType::refused},
        {CURLOPT_STDERR, "STDERR", DescribedType::refused},
        {99999, "SOMETHING_NEW", DescribedType::refused},  // a type kvx does not know
        {CURLOPT_ACCEPT_ENCODING, "ACCEPT_ENCODING", DescribedType::string},
    };
    for (const auto& c : cases) {
        // Two rows can share a number, as FILE and WRITEDATA do. The alias comes first in the
        // rows, so the lookup has to prefer the name without the alias flag instead of taking the
        // first match.
        const DescribedOption* option = find_described(described, c.number);
        ASSERT_NE(option, nullptr) << c.name;
        EXPECT_EQ(option->name, c.name);
        EXPECT_EQ(option->type, c.type) << c.name;
    }
    EXPECT_EQ(find_described(described, 12345), nullptr);

    std::set<std::string> beyond;
    // Rows are left out by name, not by number: FILE stays although WRITEDATA, with the same
    // number, is in the fixed table. Of the 13 described names, 10 remain.
    for (const DescribedOption* option : options_beyond_the_table(described)) beyond.insert(option->name);
    // The fixed table's names stay out (SSLVERSION, WRITEDATA, ENCODING); aliases keep theirs.
    EXPECT_EQ(beyond,
              (std::set<std::string>{"PINNEDPUBLICKEY", "TCP_KEEPALIVE", "FILE", "MAX_RECV_SPEED_LARGE", "RESOLVE",
                                     "CAINFO_BLOB", "DEBUGFUNCTION", "STDERR", "SOMETHING_NEW", "ACCEPT_ENCODING"}));
}

// Checks the constants offered in addition to the fixed tables. A name missing from a map reads as
// 0 and so fails against its nonzero header value.
TEST(DescribedOptions, ValuesAndInformationCodesMatchTheLibcurlHeader) {
    std::map<std::string, double> values;
    for (const NamedValue& v : values_beyond_the_table()) values[v.key] = v.value;
    EXPECT_EQ(values["SSLVERSION_TLSv1_2"], CURL_SSLVERSION_TLSv1_2);
    EXPECT_EQ(values["SSLVERSION_MAX_TLSv1_3"], CURL_SSLVERSION_MAX_TLSv1_3);
    EXPECT_EQ(values["SSLVERSION_MAX_DEFAULT"], CURL_SSLVERSION_MAX_DEFAULT);
    EXPECT_EQ(values["HTTP_VERSION_2TLS"], CURL_HTTP_VERSION_2TLS);
    EXPECT_EQ(values["HTTP_VERSION_3ONLY"], CURL_HTTP_VERSION_3ONLY);
    std::map<std::string, double> info;
    for (const NamedValue& v : info_codes_beyond_the_table()) {
        info[v.key] = v.value;
        // Every added code must also have a type in info_type, which would otherwise report it as
        // invalid.
        EXPECT_NE(info_type(static_cast<long long>(v.value)), InfoType::invalid) << v.key;
    }
    // Counted before the lookups below, which would add any missing name to the map.
    EXPECT_EQ(info.size(), 36u);
    EXPECT_EQ(info["INFO_SIZE_DOWNLOAD_T"], CURLINFO_SIZE_DOWNLOAD_T);
    EXPECT_EQ(info["INFO_PRIMARY_IP"], CURLINFO_PRIMARY_IP);
    EXPECT_EQ(info["INFO_APPCONNECT_TIME"], CURLINFO_APPCONNECT_TIME);
    EXPECT_EQ(info["INFO_PROXY_ERROR"], CURLINFO_PROXY_ERROR);
    EXPECT_EQ(info["INFO_CAPATH"], CURLINFO_CAPATH);
    EXPECT_EQ(info["INFO_RETRY_AFTER"], CURLINFO_RETRY_AFTER);
}

}  // namespace
