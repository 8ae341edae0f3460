// The options the loaded libcurl describes of itself (curl_easy_option_next, libcurl 7.73 and
// later), kept once per process: their names beyond the fixed table, and the type by which
// setopt converts a value for an option the fixed table does not hold.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "libex/curl/constants.h"

struct curl_easyoption;

namespace kvx::curl {

// How setopt hands a script value to libcurl for a described option.
enum class DescribedType {
    long_value,   // a number or a boolean, as a long
    large_value,  // a number, as a curl_off_t
    string,       // libcurl copies the text
    string_list,  // kept by the object while libcurl holds it
    blob,         // copied by libcurl (CURL_BLOB_COPY)
    refused,      // functions and pointers a script cannot give
};

struct DescribedOption {
    std::string name;  // libcurl's name without CURLOPT_
    long number;
    DescribedType type;
    bool alias;
};

using OptionNext = const curl_easyoption* (*)(const curl_easyoption* previous);

// Reads every option next describes; nothing when next is null (an older libcurl).
std::vector<DescribedOption> read_described_options(OptionNext next);

// The described options whose OPT_ key the fixed table lacks, aliases under their own names.
std::vector<const DescribedOption*> options_beyond_the_table(const std::vector<DescribedOption>& described);

// The option with this number, its preferred name where aliases share it; nullptr when none.
const DescribedOption* find_described(const std::vector<DescribedOption>& described, long number);

// The values and information codes that go with the described options: libcurl 7.88's
// TLS version range, HTTP versions, and the getinfo codes beyond the fixed table whose
// answers getinfo can carry.
Table<NamedValue> values_beyond_the_table();
Table<NamedValue> info_codes_beyond_the_table();

}  // namespace kvx::curl
