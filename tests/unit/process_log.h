// The records a call adds to the process's own log. The test binary points that log at a
// folder of its own before any test runs (log_records_test.cpp).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "log/log_sink.h"
#include "log_test_support.h"

using namespace kvx;

namespace logtest {

inline std::string process_log_text() {
    if (!log_can_write()) return {};
    return decipher_log(read_file(LogSink::process().path()));
}

// The bodies of the records written by the call, in order, each without its "[tid,ms] "
// prefix and with its line end. A record without a line end of its own runs into the next.
inline std::vector<std::string> records_added_by(const std::function<void()>& call) {
    std::string before = process_log_text();
    call();
    std::string after = process_log_text();
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    std::string added = after.size() > before.size() ? after.substr(before.size()) : std::string();
    std::vector<std::string> records;
    size_t at = 0;
    while (at < added.size()) {
        size_t end = added.find('\n', at);
        end = end == std::string::npos ? added.size() : end + 1;
        std::string record = added.substr(at, end - at);
        size_t body = record.find("] ");
        EXPECT_TRUE(record[0] == '[' && body != std::string::npos) << record;
        records.push_back(body == std::string::npos ? record : record.substr(body + 2));
        at = end;
    }
    return records;
}

}  // namespace logtest
