/* Small helpers shared by the crypto tests. */
#ifndef TESTS_CRYPTO_TEST_UTIL_H
#define TESTS_CRYPTO_TEST_UTIL_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yvor/error.h"

namespace crypto_test {

typedef std::vector<uint8_t> Bytes;

// Reads two digits per byte and drops an odd last digit, so "abc" gives the single byte ab.
// Writing the bound as i + 1 keeps an empty string from underflowing.
inline Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

// Converts ASCII letters only, whatever the locale.
inline std::string lower(std::string s)
{
    for (auto &c : s) {
        c = g_ascii_tolower(c);
    }
    return s;
}

/* Runs a call expected to fail and returns its message. */
template <typename F> std::string error_of(F f)
{
    // Must start as null, since a null value after the call is what signals success.
    Error *err = nullptr;
    f(&err);
    if (!err) {
        return "(no error)";
    }
    // The text is copied into a std::string before the error that holds it is freed.
    std::string msg = error_get_pretty(err);
    error_free(err);
    return msg;
}

} // namespace crypto_test

#endif /* TESTS_CRYPTO_TEST_UTIL_H */
