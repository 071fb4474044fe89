/*
 * Checks password-based key derivation against published vectors, its limits on the iteration
 * count, and the calibration that picks a count from measured time. The calibration takes its
 * measurement as a callback, so the tests can drive it with scripted durations or with a
 * measurement that reports no elapsed time, and get exact results on any machine. Only the last
 * test measures real time, and it checks nothing but the bounds of the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yvor/osdep.h"

#include "crypto/pbkdf.h"
#include "crypto-test-util.h"

using namespace crypto_test;

namespace {

/* RFC 6070 (HMAC-SHA1; the 16777216-iteration case is left out for time)
 * and RFC 7914 section 11 (HMAC-SHA256). */
struct Pbkdf2Vector {
    YCryptoHashAlgorithm hash;
    // Strings with their own length, because one vector has NUL bytes inside: "pass\0word" is
    // built with length 9 and "sa\0lt" with 5, where the bare literals would stop at the NUL.
    std::string password, salt;
    uint64_t iterations;
    // Its length also sets how many bytes are derived. The 25-byte key needs a second 20-byte
    // SHA-1 block, and the 64-byte keys need two SHA-256 blocks.
    const char *dk;
};

const Pbkdf2Vector kPbkdf2[] = {
    {YCRYPTO_HASH_ALG_SHA1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {YCRYPTO_HASH_ALG_SHA1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {YCRYPTO_HASH_ALG_SHA1, "password", "salt", 4096,
     "4b007901b765489abead49d926f721d065a429c1"},
    {YCRYPTO_HASH_ALG_SHA1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
     4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {YCRYPTO_HASH_ALG_SHA1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
     "56fa6aa75548099dcc37d7f03425e0c3"},
    {YCRYPTO_HASH_ALG_SHA256, "passwd", "salt", 1,
     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
    {YCRYPTO_HASH_ALG_SHA256, "Password", "NaCl", 80000,
     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    /* md5 derives although it is not "supported" (value from Python's hashlib). */
    {YCRYPTO_HASH_ALG_MD5, "password", "salt", 2, "044124528593830608bc57551bd4eb83"},
};

TEST(Pbkdf2, PublishedVectors)
{
    for (const auto &v : kPbkdf2) {
        SCOPED_TRACE(v.dk);
        Bytes out(strlen(v.dk) / 2);
        ASSERT_EQ(ycrypto_pbkdf2(v.hash, (const uint8_t *)v.password.data(), v.password.size(),
                                 (const uint8_t *)v.salt.data(), v.salt.size(), v.iterations,
                                 out.data(), out.size(), &error_abort),
                  0);
        EXPECT_EQ(to_hex(out), v.dk);
    }
}

TEST(Pbkdf2, IterationCountLimitsAndSupport)
{
    uint8_t out[20];
    const uint8_t pw[] = "pw";
    EXPECT_EQ(error_of([&](Error **errp) {
                  // 2^32 is one more than the largest 32-bit count. The inner check covers the
                  // return value and the outer one the message, whose ending comes from strerror
                  // because that text depends on the platform.
                  EXPECT_EQ(ycrypto_pbkdf2(YCRYPTO_HASH_ALG_SHA1, pw, 2, pw, 2, 1ull << 32, out,
                                           sizeof(out), errp),
                            -1);
              }),
              std::string("PBKDF iterations 4294967296 must be less than 4294967295: ") +
                  strerror(ERANGE));
    /* Zero iterations is refused instead of reaching nettle's assertion. */
    EXPECT_EQ(error_of([&](Error **errp) {
                  EXPECT_EQ(ycrypto_pbkdf2(YCRYPTO_HASH_ALG_SHA256, pw, 2, pw, 2, 0, out,
                                           sizeof(out), errp),
                            -1);
              }),
              "PBKDF iterations must be greater than 0");

    EXPECT_FALSE(ycrypto_pbkdf2_supports(YCRYPTO_HASH_ALG_MD5));
    for (auto h : {YCRYPTO_HASH_ALG_SHA1, YCRYPTO_HASH_ALG_SHA224, YCRYPTO_HASH_ALG_SHA256,
                   YCRYPTO_HASH_ALG_SHA384, YCRYPTO_HASH_ALG_SHA512, YCRYPTO_HASH_ALG_RIPEMD160}) {
        EXPECT_TRUE(ycrypto_pbkdf2_supports(h));
    }
    EXPECT_FALSE(ycrypto_pbkdf2_supports(YCRYPTO_HASH_ALG__MAX));
}

/* A scripted clock: each round returns the next duration and records the
 * count it was asked to run; past the script it fails. */
struct Script {
    std::vector<uint64_t> durations;
    // Its size doubles as the position in the script.
    std::vector<uint64_t> seen;
};

int scripted_measure(void *opaque, uint64_t iterations, uint64_t *ms, Error **errp)
{
    auto *s = static_cast<Script *>(opaque);
    // Recorded before the script is checked, so a request that fails is listed too: the empty
    // script still expects {32768}.
    s->seen.push_back(iterations);
    if (s->seen.size() > s->durations.size()) {
        error_setg(errp, "script exhausted");
        return -1;
    }
    *ms = s->durations[s->seen.size() - 1];
    return 0;
}

TEST(Pbkdf2, CalibrationLoop)
{
    struct Case {
        // The rows pin the rule. The first round runs 32768 iterations, and a round of more than
        // 500 ms ends the loop with count * 1000 / ms, so 600 ms gives 54613. A shorter round
        // scales the count towards one second: 200 ms gives 32768 * 5 = 163840, while 40 ms raises
        // it only tenfold, to 327680. Exactly 500 ms is still too short, hence the third round in
        // the fourth row.
        std::vector<uint64_t> durations, expect_seen;
        uint64_t result;
    } cases[] = {
        {{600}, {32768}, 54613},
        {{40, 600}, {32768, 327680}, 546133},
        {{200, 600}, {32768, 163840}, 273066},
        {{100, 500, 501}, {32768, 327680, 655360}, 1308103},
        {{}, {32768}, UINT64_MAX},
    };
    for (const auto &tc : cases) {
        Script s{tc.durations, {}};
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_pbkdf2_calibrate(scripted_measure, &s, &err), tc.result);
        EXPECT_EQ(s.seen, tc.expect_seen);
        // UINT64_MAX is the failure result, and an error must be set in that case and no other.
        EXPECT_EQ(err != nullptr, tc.result == UINT64_MAX);
        if (err) {
            error_free(err);
        }
    }
}

/* A derivation that never takes measurable time: the count grows tenfold
 * until ycrypto_pbkdf2 refuses it, which ends the calibration. */
int instant_measure(void *, uint64_t iterations, uint64_t *ms, Error **errp)
{
    uint8_t out[1] = {0};
    // Counts that fit in 32 bits are reported as taking 0 ms without deriving anything. From
    // 32768, tenfold steps reach 3276800000, which still fits; the next, 32768000000, goes to
    // ycrypto_pbkdf2 to be refused.
    if (iterations > UINT32_MAX) {
        return ycrypto_pbkdf2(YCRYPTO_HASH_ALG_SHA256, out, 1, out, 1, iterations, out, 1, errp);
    }
    *ms = 0;
    return 0;
}

TEST(Pbkdf2, CalibrationStopsAtTheCountLimit)
{
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_pbkdf2_calibrate(instant_measure, nullptr, &err), UINT64_MAX);
    ASSERT_NE(err, nullptr);
    // rfind with position 0 tests for a prefix. The space after the number keeps a longer number
    // from matching.
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("PBKDF iterations 32768000000 ", 0), 0u);
    error_free(err);
}

TEST(Pbkdf2, CountItersMeasuresThreadCpuTime)
{
    const uint8_t pw[] = "password", salt[] = "0123456789abcdef";
    // The lengths 8 and 16 leave out the terminating NULs of the two arrays.
    uint64_t n = ycrypto_pbkdf2_count_iters(YCRYPTO_HASH_ALG_SHA256, pw, 8, salt, 16, 32,
                                            &error_abort);
    // The count depends on the speed of the machine, so only zero and the failure value UINT64_MAX
    // are ruled out.
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, UINT64_MAX);
}

} // namespace
