/*
 * Keeps the fixed curl tables and answers lookups by number on them. The accessors hand out views
 * of the static arrays, while find_option(), callback_kind() and info_type() turn a number into
 * the row, callback kind or answer type that tells how to treat it. Nothing here is written after
 * initialisation, so the functions can be called in any order and the pointers they return stay
 * valid for the whole run. Several facts are held by position or held twice, so an edit to one
 * array often needs a matching edit in another.
 */
#include "libex/curl/constants.h"

namespace kvx::curl {
namespace {

// The position is the error code: COULDNT_CONNECT is row 7 and OPERATION_TIMEOUTED row 28.
// Inserting, removing or sorting rows would rename every code after the change. A retired code
// must keep its row for the same reason: OBSOLETE fills 50 so that SSL_PEER_CERTIFICATE stays at
// 51. The table ends at 67, so a caller must check a code against the table's size before
// indexing.
const char* const error_rows[] = {
    "OK",
    "UNSUPPORTED_PROTOCOL",
    "FAILED_INIT",
    "URL_MALFORMAT",
    "URL_MALFORMAT_USER",
    "COULDNT_RESOLVE_PROXY",
    "COULDNT_RESOLVE_HOST",
    "COULDNT_CONNECT",
    "FTP_WEIRD_SERVER_REPLY",
    "FTP_ACCESS_DENIED",
    "FTP_USER_PASSWORD_INCORRECT",
    "FTP_WEIRD_PASS_REPLY",
    "FTP_WEIRD_USER_REPLY",
    "FTP_WEIRD_PASV_REPLY",
    "FTP_WEIRD_227_FORMAT",
    "FTP_CANT_GET_HOST",
    "FTP_CANT_RECONNECT",
    "FTP_COULDNT_SET_BINARY",
    "PARTIAL_FILE",
    "FTP_COULDNT_RETR_FILE",
    "FTP_WRITE_ERROR",
    "FTP_QUOTE_ERROR",
    "HTTP_RETURNED_ERROR",
    "WRITE_ERROR",
    "MALFORMAT_USER",
    "FTP_COULDNT_STOR_FILE",
    "READ_ERROR",
    "OUT_OF_MEMORY",
    "OPERATION_TIMEOUTED",
    "FTP_COULDNT_SET_ASCII",
    "FTP_PORT_FAILED",
    "FTP_COULDNT_USE_REST",
    "FTP_COULDNT_GET_SIZE",
    "HTTP_RANGE_ERROR",
    "HTTP_POST_ERROR",
    "SSL_CONNECT_ERROR",
    "BAD_DOWNLOAD_RESUME",
    "FILE_COULDNT_READ_FILE",
    "LDAP_CANNOT_BIND",
    "LDAP_SEARCH_FAILED",
    "LIBRARY_NOT_FOUND",
    "FUNCTION_NOT_FOUND",
    "ABORTED_BY_CALLBACK",
    "BAD_FUNCTION_ARGUMENT",
    "BAD_CALLING_ORDER",
    "INTERFACE_FAILED",
    "BAD_PASSWORD_ENTERED",
    "TOO_MANY_REDIRECTS",
    "UNKNOWN_TELNET_OPTION",
    "TELNET_OPTION_SYNTAX",
    "OBSOLETE",
    "SSL_PEER_CERTIFICATE",
    "GOT_NOTHING",
    "SSL_ENGINE_NOTFOUND",
    "SSL_ENGINE_SETFAILED",
    "SEND_ERROR",
    "RECV_ERROR",
    "SHARE_IN_USE",
    "SSL_CERTPROBLEM",
    "SSL_CIPHER",
    "SSL_CACERT",
    "BAD_CONTENT_ENCODING",
    "LDAP_INVALID_URL",
    "FILESIZE_EXCEEDED",
    "FTP_SSL_FAILED",
    "SEND_FAIL_REWIND",
    "SSL_ENGINE_INITFAILED",
    "LOGIN_DENIED",
};

// Short names that keep the class column of option_rows narrow; they are local to this file.
constexpr OptionClass N = OptionClass::number;
constexpr OptionClass L = OptionClass::large_number;
constexpr OptionClass B = OptionClass::boolean;
constexpr OptionClass S = OptionClass::string;
constexpr OptionClass SL = OptionClass::string_list;
constexpr OptionClass F = OptionClass::callback_function;
constexpr OptionClass D = OptionClass::callback_data;

// The class has to be written out because the number does not settle it. POSTFIELDS (10015),
// HTTPHEADER (10023) and WRITEDATA (10001) lie in one number range, yet they are a string, a
// string list and callback data; PORT (3) and CRLF (27) are likewise a number and a boolean. A
// wrong class means a value converted to the wrong C type before it reaches libcurl. Numbers must
// stay unique, since find_option() returns the first match. Negative numbers are matched like the
// others.
const Option option_rows[] = {
    {"PORT", 3, N},
    {"TIMEOUT", 13, N},
    {"INFILESIZE", 14, N},
    {"LOW_SPEED_LIMIT", 19, N},
    {"LOW_SPEED_TIME", 20, N},
    {"RESUME_FROM", 21, N},
    {"SSLVERSION", 32, N},
    {"TIMECONDITION", 33, N},
    {"TIMEVALUE", 34, N},
    {"NETRC", 51, N},
    {"PROXYPORT", 59, N},
    {"POSTFIELDSIZE", 60, N},
    {"MAXREDIRS", 68, N},
    {"MAXCONNECTS", 71, N},
    {"CLOSEPOLICY", 72, N},
    {"CONNECTTIMEOUT", 78, N},
    {"SSL_VERIFYHOST", 81, N},
    {"HTTP_VERSION", 84, N},
    {"DNS_CACHE_TIMEOUT", 92, N},
    {"BUFFERSIZE", 98, N},
    {"PROXYTYPE", 101, N},
    {"HTTPAUTH", 107, N},
    {"PROXYAUTH", 111, N},
    {"FTP_RESPONSE_TIMEOUT", 112, N},
    {"IPRESOLVE", 113, N},
    {"MAXFILESIZE", 114, N},
    {"FTP_SSL", 119, N},
    {"FTPSSLAUTH", 129, N},

    {"INFILESIZE_LARGE", 30115, L},
    {"RESUME_FROM_LARGE", 30116, L},
    {"MAXFILESIZE_LARGE", 30117, L},
    {"POSTFIELDSIZE_LARGE", 30120, L},

    {"CRLF", 27, B},
    {"VERBOSE", 41, B},
    {"HEADER", 42, B},
    {"NOPROGRESS", 43, B},
    {"NOBODY", 44, B},
    {"FAILONERROR", 45, B},
    {"UPLOAD", 46, B},
    {"POST", 47, B},
    {"FTPLISTONLY", 48, B},
    {"FTPAPPEND", 50, B},
    {"FOLLOWLOCATION", 52, B},
    {"TRANSFERTEXT", 53, B},
    {"PUT", 54, B},
    {"AUTOREFERER", 58, B},
    {"HTTPPROXYTUNNEL", 61, B},
    {"SSL_VERIFYPEER", 64, B},
    {"FILETIME", 69, B},
    {"FRESH_CONNECT", 74, B},
    {"FORBID_REUSE", 75, B},
    {"HTTPGET", 80, B},
    {"FTP_USE_EPSV", 85, B},
    {"SSLENGINE_DEFAULT", 90, B},
    {"DNS_USE_GLOBAL_CACHE", 91, B},
    {"COOKIESESSION", 96, B},
    {"NOSIGNAL", 99, B},
    {"UNRESTRICTED_AUTH", 105, B},
    {"FTP_USE_EPRT", 106, B},
    {"FTP_CREATE_MISSING_DIRS", 110, B},
    {"TCP_NODELAY", 121, B},

    {"URL", 10002, S},
    {"PROXY", 10004, S},
    {"USERPWD", 10005, S},
    {"PROXYUSERPWD", 10006, S},
    {"RANGE", 10007, S},
    {"POSTFIELDS", 10015, S},
    {"REFERER", 10016, S},
    {"FTPPORT", 10017, S},
    {"USERAGENT", 10018, S},
    {"COOKIE", 10022, S},
    {"SSLCERT", 10025, S},
    {"SSLKEYPASSWD", 10026, S},
    {"COOKIEFILE", 10031, S},
    {"CUSTOMREQUEST", 10036, S},
    {"WRITEINFO", 10040, S},
    {"INTERFACE", 10062, S},
    {"KRB4LEVEL", 10063, S},
    {"CAINFO", 10065, S},
    {"RANDOM_FILE", 10076, S},
    {"EGDSOCKET", 10077, S},
    {"COOKIEJAR", 10082, S},
    {"SSL_CIPHER_LIST", 10083, S},
    {"SSLCERTTYPE", 10086, S},
    {"SSLKEY", 10087, S},
    {"SSLKEYTYPE", 10088, S},
    {"SSLENGINE", 10089, S},
    {"CAPATH", 10097, S},
    {"ENCODING", 10102, S},
    {"NETRC_FILE", 10118, S},
    {"SOURCE_USERPWD", -68613, S},
    {"SOURCE_URL", -3335, S},
    {"FTP_ACCOUNT", 10134, S},

    {"HTTPHEADER", 10023, SL},
    {"HTTPPOST", 10024, SL},
    {"QUOTE", 10028, SL},
    {"POSTQUOTE", 10039, SL},
    {"TELNETOPTIONS", 10070, SL},
    {"PREQUOTE", 10093, SL},
    {"HTTP200ALIASES", 10104, SL},
    {"SOURCE_PREQUOTE", -68615, SL},
    {"SOURCE_POSTQUOTE", -68614, SL},
    {"SOURCE_QUOTE", -3334, SL},

    // In CallbackKind order, so the kind of a callback option is its position in its group.
    {"WRITEFUNCTION", 20011, F},
    {"READFUNCTION", 20012, F},
    {"PROGRESSFUNCTION", 20056, F},
    {"HEADERFUNCTION", 20079, F},
    {"IOCTLFUNCTION", 20130, F},
    {"WRITEDATA", 10001, D},
    {"READDATA", 10009, D},
    {"PROGRESSDATA", 10057, D},
    {"HEADERDATA", 10029, D},
    {"IOCTLDATA", 10131, D},
};

// Indexed by CallbackKind, in step with data_options: index 3 is header, with function option
// 20079 and data option 10029. The order is that of the enum, not of the numbers, so sorting
// either array would pair a function with another callback's data. A new kind needs an entry in
// both arrays, a larger callback_kind_count and its rows in option_rows.
const long function_options[callback_kind_count] = {20011, 20012, 20056, 20079, 20130};
const long data_options[callback_kind_count] = {10001, 10009, 10057, 10029, 10131};

// Keys are unique but values are not: IOE_OK, IOCMD_NOP and PROXY_HTTP are all 0, so a value
// cannot be turned back into a name. The AUTH values are bits that can be combined. In two's
// complement, AUTH_ANY (-17) sets every bit except 16, and AUTH_ANYSAFE (-18) also clears bit 1,
// which is AUTH_BASIC. They must therefore be converted as signed numbers. A double holds every
// value here exactly.
const NamedValue misc_rows[] = {
    {"READFUNC_ABORT", 268435456},
    {"IOE_OK", 0},
    {"IOE_UNKNOWNCMD", 1},
    {"IOE_FAILRESTART", 2},
    {"IOCMD_NOP", 0},
    {"IOCMD_RESTARTREAD", 1},
    {"PROXY_HTTP", 0},
    {"PROXY_SOCKS4", 4},
    {"PROXY_SOCKS5", 5},
    {"AUTH_NONE", 0},
    {"AUTH_BASIC", 1},
    {"AUTH_DIGEST", 2},
    {"AUTH_GSSNEGOTIATE", 4},
    {"AUTH_NTLM", 8},
    {"AUTH_ANY", -17},
    {"AUTH_ANYSAFE", -18},
    {"FTPSSL_NONE", 0},
    {"FTPSSL_TRY", 1},
    {"FTPSSL_CONTROL", 2},
    {"FTPSSL_ALL", 3},
    {"FTPAUTH_DEFAULT", 0},
    {"FTPAUTH_SSL", 1},
    {"FTPAUTH_TLS", 2},
    {"IPRESOLVE_WHATEVER", 0},
    {"IPRESOLVE_V4", 1},
    {"IPRESOLVE_V6", 2},
    {"HTTP_VERSION_NONE", 0},
    {"HTTP_VERSION_1_0", 1},
    {"HTTP_VERSION_1_1", 2},
    {"NETRC_IGNORED", 0},
    {"NETRC_OPTIONAL", 1},
    {"NETRC_REQUIRED", 2},
    {"SSLVERSION_DEFAULT", 0},
    {"SSLVERSION_TLSv1", 1},
    {"SSLVERSION_SSLv2", 2},
    {"SSLVERSION_SSLv3", 3},
    {"TIMECOND_NONE", 0},
    {"TIMECOND_IFMODSINCE", 1},
    {"TIMECOND_IFUNMODSINCE", 2},
    {"TIMECOND_LASTMOD", 3},
    {"COPYNAME", 1},
    {"PTRNAME", 2},
    {"NAMELENGTH", 3},
    {"COPYCONTENTS", 4},
    {"PTRCONTENTS", 5},
    {"CONTENTSLENGTH", 6},
    {"FILECONTENT", 7},
    {"ARRAY", 8},
    {"OBSOLETE", 9},
    {"FILE", 10},
    {"BUFFER", 11},
    {"BUFFERPTR", 12},
    {"BUFFERLENGTH", 13},
    {"CONTENTTYPE", 14},
    {"CONTENTHEADER", 15},
    {"FILENAME", 16},
    {"END", 17},
    {"OBSOLETE2", 18},
    {"CURL_FORMADD_OK", 0},
    {"CURL_FORMADD_MEMORY", 1},
    {"CURL_FORMADD_OPTION_TWICE", 2},
    {"CURL_FORMADD_NULL", 3},
    {"CURL_FORMADD_UNKNOWN_OPTION", 4},
    {"CURL_FORMADD_INCOMPLETE", 5},
    {"CURL_FORMADD_ILLEGAL_ARRAY", 6},
    {"CURL_FORMADD_DISABLED", 7},
    {"CLOSEPOLICY_OLDEST", 1},
    {"CLOSEPOLICY_LEAST_RECENTLY_USED", 2},
    {"CLOSEPOLICY_LEAST_TRAFFIC", 3},
    {"CLOSEPOLICY_SLOWEST", 4},
    {"CLOSEPOLICY_CALLBACK", 5},
};

// Each code is a type base plus an index: 0x300003 is base 0x300000, a real, with index 3.
// info_type() relies on the base to choose the type of variable libcurl writes to, so a mistyped
// base would make libcurl write a different type than the caller provides.
const NamedValue info_rows[] = {
    {"INFO_NONE", 0},
    {"INFO_EFFECTIVE_URL", 0x100001},
    {"INFO_RESPONSE_CODE", 0x200002},
    {"INFO_TOTAL_TIME", 0x300003},
    {"INFO_NAMELOOKUP_TIME", 0x300004},
    {"INFO_CONNECT_TIME", 0x300005},
    {"INFO_PRETRANSFER_TIME", 0x300006},
    {"INFO_SIZE_UPLOAD", 0x300007},
    {"INFO_SIZE_DOWNLOAD", 0x300008},
    {"INFO_SPEED_DOWNLOAD", 0x300009},
    {"INFO_SPEED_UPLOAD", 0x30000A},
    {"INFO_HEADER_SIZE", 0x20000B},
    {"INFO_REQUEST_SIZE", 0x20000C},
    {"INFO_SSL_VERIFYRESULT", 0x20000D},
    {"INFO_FILETIME", 0x20000E},
    {"INFO_CONTENT_LENGTH_DOWNLOAD", 0x30000F},
    {"INFO_CONTENT_LENGTH_UPLOAD", 0x300010},
    {"INFO_STARTTRANSFER_TIME", 0x300011},
    {"INFO_CONTENT_TYPE", 0x100012},
    {"INFO_REDIRECT_TIME", 0x300013},
    {"INFO_REDIRECT_COUNT", 0x200014},
    {"INFO_PRIVATE", 0x100015},
    {"INFO_HTTP_CONNECTCODE", 0x200016},
    {"INFO_HTTPAUTH_AVAIL", 0x200017},
    {"INFO_PROXYAUTH_AVAIL", 0x200018},
    {"INFO_OS_ERRNO", 0x200019},
    {"INFO_NUM_CONNECTS", 0x20001A},
    {"INFO_SSL_ENGINES", 0x40001B},
    {"INFO_COOKIELIST", 0x40001C},
    {"INFO_LASTSOCKET", 0x20001D},
};

// These two repeat the values of INFO_SSL_ENGINES and INFO_COOKIELIST in info_rows; info_type()
// needs them as single constants, and both places must agree.
constexpr long info_ssl_engines = 0x40001B;
constexpr long info_cookielist = 0x40001C;

// The row count is deduced from the array, so a table can gain rows without a count to update.
// Inside this template N is that count and hides the option class N above. The Table only points
// at the rows, so it must be given arrays of static lifetime, as it is below.
template <typename T, size_t N> constexpr Table<T> table_of(const T (&rows)[N]) { return Table<T>{rows, N}; }

}  // namespace

Table<const char*> error_names() { return table_of(error_rows); }
Table<Option> options() { return table_of(option_rows); }
Table<NamedValue> misc_values() { return table_of(misc_rows); }
Table<NamedValue> info_codes() { return table_of(info_rows); }

// A linear scan on the exact number. The null result is what keeps an option outside the table
// from being set, so callers must test it before reading the class.
const Option* find_option(long number) {
    for (const Option& option : option_rows) {
        if (option.number == number) return &option;
    }
    return nullptr;
}

// Accepts either half of a pair: 20079 and 10029 both give header. Passing the result to
// function_option() or data_option() then yields the other half.
CallbackKind callback_kind(long number) {
    for (int i = 0; i < callback_kind_count; ++i) {
        if (function_options[i] == number || data_options[i] == number) return static_cast<CallbackKind>(i);
    }
    // Numbers that belong to no callback also end here, so write is a meaningful answer only when
    // find_option() gave a callback class for the number.
    return CallbackKind::write;
}

// The kind is used as an index without a range check, so it must be one of the enum's own values.
long function_option(CallbackKind kind) { return function_options[static_cast<int>(kind)]; }
long data_option(CallbackKind kind) { return data_options[static_cast<int>(kind)]; }

// Sorts a code by its base. The tests run from the highest base down and each relies on those
// before it: 0x300003 is also above 0x200000 and 0x100000, so testing for text first would call a
// real a text. The long long parameter keeps large script values whole; 0x100200002 is invalid
// here instead of being cut to 0x200002, an integer code.
InfoType info_type(long long info) {
    // Above 0x400000 libcurl answers with pointers to structures (certificate chains, TLS
    // sessions) and sockets as well; read as a string list, any of those would walk foreign
    // memory. Only the two codes that really answer a list are asked, and the 64-bit sizes.
    if (info > 0x600000 && info < 0x700000) return InfoType::large_integer;
    // This also catches codes from 0x700000 up, and 0x600000 itself, which the range above leaves
    // out.
    if (info > 0x400000) {
        return info == info_ssl_engines || info == info_cookielist ? InfoType::string_list : InfoType::invalid;
    }
    if (info > 0x300000) return InfoType::real;
    if (info > 0x200000) return InfoType::integer;
    if (info > 0x100000) return InfoType::text;
    // INFO_NONE (0), negative codes and the bare base 0x100000 end here.
    return InfoType::invalid;
}

}  // namespace kvx::curl
