// The curl library's cores: its constant tables (checked against the libcurl header where the
// names still exist) and the growing body buffer of url_post.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION  // the table holds 7.19.4 names that libcurl now marks old
#include <curl/curl.h>

#include "libex/curl/body_buffer.h"
#include "libex/curl/constants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace {

using namespace kvx::curl;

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
        auto it = header_options.find(o.key);
        if (it != header_options.end()) {
            EXPECT_EQ(o.number, it->second) << o.key;
        }
    }
    const Table<const char*> errors = error_names();
    EXPECT_STREQ(errors.rows[CURLE_WRITE_ERROR], "WRITE_ERROR");
    EXPECT_STREQ(errors.rows[CURLE_ABORTED_BY_CALLBACK], "ABORTED_BY_CALLBACK");
    EXPECT_STREQ(errors.rows[CURLE_COULDNT_RESOLVE_HOST], "COULDNT_RESOLVE_HOST");
    EXPECT_STREQ(errors.rows[67], "LOGIN_DENIED");

    std::map<std::string, double> info;
    for (const NamedValue& v : info_codes()) info[v.key] = v.value;
    EXPECT_EQ(info.size(), 30u);
    EXPECT_EQ(info["INFO_RESPONSE_CODE"], CURLINFO_RESPONSE_CODE);
    EXPECT_EQ(info["INFO_COOKIELIST"], CURLINFO_COOKIELIST);
    EXPECT_EQ(info["INFO_LASTSOCKET"], CURLINFO_LASTSOCKET);
    EXPECT_EQ(info["INFO_CONTENT_TYPE"], CURLINFO_CONTENT_TYPE);
}

TEST(CurlConstants, CallbackOptionsPairByKind) {
    for (int i = 0; i < callback_kind_count; ++i) {
        const auto kind = static_cast<CallbackKind>(i);
        EXPECT_EQ(find_option(function_option(kind))->kind, OptionClass::callback_function);
        EXPECT_EQ(find_option(data_option(kind))->kind, OptionClass::callback_data);
        EXPECT_EQ(callback_kind(function_option(kind)), kind);
        EXPECT_EQ(callback_kind(data_option(kind)), kind);
    }
    EXPECT_EQ(data_option(CallbackKind::header), CURLOPT_HEADERDATA);
}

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
        {CURLINFO_SIZE_DOWNLOAD_T, InfoType::invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(info_type(c.info), c.type) << std::hex << c.info;
}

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

}  // namespace
