// The four built-in secure-messaging keys, kept as two shares each and joined only on request.
#pragma once
#include <cstddef>
#include <cstdint>

// The key for selector 20, 21 or 10, or the default key for any other selector, joined into a
// working copy that wipes itself when it goes out of scope.
class SmKey {
public:
    SmKey() = default;
    SmKey(const SmKey&) = delete;
    SmKey& operator=(const SmKey&) = delete;
    ~SmKey();

    const uint8_t* data() const { return bytes_; }
    static constexpr size_t size() { return sizeof bytes_; }

private:
    friend void sm_ask_keys(long selector, SmKey* key);
    uint8_t bytes_[24] = {};
};

void sm_ask_keys(long selector, SmKey* key);
