/*
 * Extends the fixed tables of constants.cpp with what the running libcurl says about its own
 * options. read_described_options() walks libcurl's option list into a vector, and the two
 * functions after it work on that vector: one picks the options whose names the fixed table lacks,
 * the other finds an option by number. The vector must outlive their results, which point into it.
 * The values and information codes, which libcurl does not list at run time, are static rows here.
 */
#include "libex/curl/described_options.h"

#include "libex/curl/libcurl.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

namespace kvx::curl {
namespace {

// Takes an int, not the enum, because the number may be one this header does not define. There is
// no default case, so such a number falls through to refused, together with the object, callback
// pointer and function types.
DescribedType type_of(int type) {
    switch (type) {
    case CURLOT_LONG:
    case CURLOT_VALUES:
        return DescribedType::long_value;
    case CURLOT_OFF_T:
        return DescribedType::large_value;
    case CURLOT_STRING:
        return DescribedType::string;
    case CURLOT_SLIST:
        return DescribedType::string_list;
    case CURLOT_BLOB:
        return DescribedType::blob;
    case CURLOT_OBJECT:
    case CURLOT_CBPTR:
    case CURLOT_FUNCTION:
        break;
    }
    // A type a later libcurl adds is one kvx cannot know how to hand over.
    return DescribedType::refused;
}

// libcurl keeps the lowest TLS version in the low 16 bits of SSLVERSION and the highest above
// them. TLSv1_2 with MAX_TLSv1_3 is 6 + (7 << 16) = 458758.
constexpr long sslversion_max_shift = 16;

const NamedValue value_rows[] = {
    {"SSLVERSION_TLSv1_0", 4},
    {"SSLVERSION_TLSv1_1", 5},
    {"SSLVERSION_TLSv1_2", 6},
    {"SSLVERSION_TLSv1_3", 7},
    {"SSLVERSION_MAX_NONE", 0},
    {"SSLVERSION_MAX_DEFAULT", 1 << sslversion_max_shift},
    {"SSLVERSION_MAX_TLSv1_0", 4 << sslversion_max_shift},
    {"SSLVERSION_MAX_TLSv1_1", 5 << sslversion_max_shift},
    {"SSLVERSION_MAX_TLSv1_2", 6 << sslversion_max_shift},
    {"SSLVERSION_MAX_TLSv1_3", 7 << sslversion_max_shift},
    {"HTTP_VERSION_2_0", 3},
    {"HTTP_VERSION_2TLS", 4},
    {"HTTP_VERSION_2_PRIOR_KNOWLEDGE", 5},
    {"HTTP_VERSION_3", 30},
    {"HTTP_VERSION_3ONLY", 31},
};

// The bases follow the same scheme as the older codes, so info_type() covers these rows unchanged:
// 0x600007 is a large integer where the older 0x300007 is a real. A new row that answers a list
// would also need adding to info_type().
const NamedValue info_rows[] = {
    {"INFO_SIZE_UPLOAD_T", 0x600007},
    {"INFO_SIZE_DOWNLOAD_T", 0x600008},
    {"INFO_SPEED_DOWNLOAD_T", 0x600009},
    {"INFO_SPEED_UPLOAD_T", 0x60000A},
    {"INFO_FILETIME_T", 0x60000E},
    {"INFO_CONTENT_LENGTH_DOWNLOAD_T", 0x60000F},
    {"INFO_CONTENT_LENGTH_UPLOAD_T", 0x600010},
    {"INFO_FTP_ENTRY_PATH", 0x10001E},
    {"INFO_REDIRECT_URL", 0x10001F},
    {"INFO_PRIMARY_IP", 0x100020},
    {"INFO_APPCONNECT_TIME", 0x300021},
    {"INFO_CONDITION_UNMET", 0x200023},
    {"INFO_RTSP_SESSION_ID", 0x100024},
    {"INFO_RTSP_CLIENT_CSEQ", 0x200025},
    {"INFO_RTSP_SERVER_CSEQ", 0x200026},
    {"INFO_RTSP_CSEQ_RECV", 0x200027},
    {"INFO_PRIMARY_PORT", 0x200028},
    {"INFO_LOCAL_IP", 0x100029},
    {"INFO_LOCAL_PORT", 0x20002A},
    {"INFO_HTTP_VERSION", 0x20002E},
    {"INFO_PROXY_SSL_VERIFYRESULT", 0x20002F},
    {"INFO_PROTOCOL", 0x200030},
    {"INFO_SCHEME", 0x100031},
    {"INFO_TOTAL_TIME_T", 0x600032},
    {"INFO_NAMELOOKUP_TIME_T", 0x600033},
    {"INFO_CONNECT_TIME_T", 0x600034},
    {"INFO_PRETRANSFER_TIME_T", 0x600035},
    {"INFO_STARTTRANSFER_TIME_T", 0x600036},
    {"INFO_REDIRECT_TIME_T", 0x600037},
    {"INFO_APPCONNECT_TIME_T", 0x600038},
    {"INFO_RETRY_AFTER", 0x600039},
    {"INFO_EFFECTIVE_METHOD", 0x10003A},
    {"INFO_PROXY_ERROR", 0x20003B},
    {"INFO_REFERER", 0x10003C},
    {"INFO_CAINFO", 0x10003D},
    {"INFO_CAPATH", 0x10003E},
};

template <typename T, size_t N> constexpr Table<T> table_of(const T (&rows)[N]) { return Table<T>{rows, N}; }

}  // namespace

std::vector<DescribedOption> read_described_options(OptionNext next) {
    std::vector<DescribedOption> described;
    // A null function gives an empty list, so callers are left with the fixed table alone.
    if (next == nullptr) return described;
    // Passing null asks for the first option, and a null answer ends the list.
    for (const curl_easyoption* option = next(nullptr); option; option = next(option)) {
        if (option->name == nullptr) continue;
        // A later libcurl may number options and types past the enums of this header: read as
        // the integers they are stored as.
        int id = 0;
        int type = 0;
        // Guards the copies below: if the enums were not the size of int, memcpy would read too
        // much or leave part of the value out.
        static_assert(sizeof id == sizeof option->id && sizeof type == sizeof option->type);
        std::memcpy(&id, &option->id, sizeof id);
        std::memcpy(&type, &option->type, sizeof type);
        described.push_back({option->name, id, type_of(type), (option->flags & CURLOT_FLAG_ALIAS) != 0});
    }
    return described;
}

// Compares names, not numbers, so an alias with a new name is included even when its number is
// already in the fixed table. Keeps libcurl's order.
std::vector<const DescribedOption*> options_beyond_the_table(const std::vector<DescribedOption>& described) {
    std::unordered_set<std::string_view> fixed;
    for (const Option& option : options()) fixed.insert(option.key);
    std::vector<const DescribedOption*> beyond;
    for (const DescribedOption& option : described) {
        if (fixed.count(option.name) == 0) beyond.push_back(&option);
    }
    return beyond;
}

// An alias shares its number with the option's proper name. If an alias for 10102 comes first and
// the proper entry later, the later one is returned; the first alias is used only when no proper
// entry exists.
const DescribedOption* find_described(const std::vector<DescribedOption>& described, long number) {
    const DescribedOption* found = nullptr;
    for (const DescribedOption& option : described) {
        if (option.number != number) continue;
        if (!option.alias) return &option;
        if (found == nullptr) found = &option;
    }
    return found;
}

// Kept apart from misc_values() and info_codes(), whose keys these rows do not repeat, so a caller
// can add both sets without clashes.
Table<NamedValue> values_beyond_the_table() { return table_of(value_rows); }
Table<NamedValue> info_codes_beyond_the_table() { return table_of(info_rows); }

}  // namespace kvx::curl
