/*
 * Throw-away certificates for TLS tests, made by certtool (GnuTLS's tool, an
 * independent maker of the same files) in a folder the caller owns.
 * Header-only, so that any test program can use it.
 *
 * make_pki(dir) writes, with the file names the TLS credentials load:
 *   DIR/server/{ca-cert,server-cert,server-key}.pem  for host "localhost"
 *                                                     and 127.0.0.1, ::1
 *   DIR/client/{ca-cert,client-cert,client-key}.pem
 * and beside them, for refusal tests (same CA unless said otherwise):
 *   DIR/ca-key.pem, DIR/ca-cert.pem     the CA
 *   DIR/other-ca/{ca-cert,ca-key}.pem   a second, unrelated CA
 *   DIR/other-server/...                a server for "localhost" signed by
 *                                       the unrelated CA
 *   DIR/wrong-host/...                  a server for "wrong.example" only
 *   DIR/expired/...                     a server that expired in 2021
 *   DIR/not-yet/...                     a server active from 2100
 * Each of the server folders holds ca-cert.pem (of the test CA, so that a
 * client trusting the test CA can be pointed at any of them),
 * server-cert.pem and server-key.pem.
 */
#ifndef TESTS_COMMON_CERTS_H
#define TESTS_COMMON_CERTS_H

#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "run_tool.h"

namespace testcerts {

namespace detail {

inline bool write_file(const std::string &path, const std::string &text)
{
    return g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
}

inline bool certtool(const std::vector<std::string> &args, std::string *why)
{
    std::vector<std::string> full = {"certtool"};
    full.insert(full.end(), args.begin(), args.end());
    testtool::Tool t = testtool::run_tool(full);
    if (t.status != 0) {
        *why = "certtool failed: " + t.out;
        return false;
    }
    return true;
}

inline bool make_key(const std::string &path, std::string *why)
{
    /* RSA: a critical key usage must allow key encipherment, which EC keys lack. */
    return certtool(
        {"--generate-privkey", "--key-type", "rsa", "--bits", "2048", "--outfile", path}, why);
}

inline bool make_ca(const std::string &dir, const std::string &cn, std::string *why)
{
    g_mkdir_with_parents(dir.c_str(), 0700);
    std::string tmpl = dir + "/ca.tmpl";
    return write_file(tmpl, "cn = " + cn + "\nca\ncert_signing_key\nexpiration_days = 30\n") &&
           make_key(dir + "/ca-key.pem", why) &&
           certtool({"--generate-self-signed", "--load-privkey", dir + "/ca-key.pem",
                     "--template", tmpl, "--outfile", dir + "/ca-cert.pem"},
                    why);
}

/* A leaf certificate signed by the CA in CA_DIR. ROLE is "server" or
 * "client"; EXTRA holds further template lines (names, dates). */
inline bool make_leaf(const std::string &ca_dir, const std::string &dir, const std::string &role,
                      const std::string &extra, std::string *why)
{
    g_mkdir_with_parents(dir.c_str(), 0700);
    std::string tmpl = dir + "/" + role + ".tmpl";
    std::string usage = role == "server" ? "tls_www_server\n" : "tls_www_client\n";
    if (!write_file(tmpl, extra + usage + "encryption_key\nsigning_key\n")) {
        *why = "cannot write " + tmpl;
        return false;
    }
    return make_key(dir + "/" + role + "-key.pem", why) &&
           certtool({"--generate-certificate", "--load-privkey", dir + "/" + role + "-key.pem",
                     "--load-ca-certificate", ca_dir + "/ca-cert.pem", "--load-ca-privkey",
                     ca_dir + "/ca-key.pem", "--template", tmpl, "--outfile",
                     dir + "/" + role + "-cert.pem"},
                    why);
}

inline bool copy_file(const std::string &from, const std::string &to)
{
    char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(from.c_str(), &text, &len, nullptr)) {
        return false;
    }
    bool ok = g_file_set_contents(to.c_str(), text, static_cast<gssize>(len), nullptr);
    g_free(text);
    return ok;
}

} // namespace detail

/* Writes the whole set described above into DIR (which must exist).
 * False with certtool's output in *WHY on failure. */
inline bool make_pki(const std::string &dir, std::string *why)
{
    using namespace detail;
    const std::string local = "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\n"
                              "ip_address = ::1\nexpiration_days = 30\n";
    if (!make_ca(dir, "Test CA", why) || !make_ca(dir + "/other-ca", "Other CA", why)) {
        return false;
    }
    struct Leaf {
        const char *sub, *role, *ca;
        std::string tmpl;
    };
    const Leaf leaves[] = {
        {"server", "server", "", local},
        {"client", "client", "", "cn = Test Client\nexpiration_days = 30\n"},
        {"other-server", "server", "/other-ca", local},
        {"wrong-host", "server", "",
         "cn = wrong.example\ndns_name = wrong.example\nexpiration_days = 30\n"},
        {"expired", "server", "",
         "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\n"
         "activation_date = \"2020-01-01 00:00:00\"\nexpiration_date = \"2021-01-01 00:00:00\"\n"},
        {"not-yet", "server", "",
         "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\n"
         "activation_date = \"2100-01-01 00:00:00\"\nexpiration_date = \"2101-01-01 00:00:00\"\n"},
    };
    for (const Leaf &l : leaves) {
        std::string sub = dir + "/" + l.sub;
        if (!make_leaf(dir + l.ca, sub, l.role, l.tmpl, why)) {
            return false;
        }
        if (!copy_file(dir + "/ca-cert.pem", sub + "/ca-cert.pem")) {
            *why = "cannot copy the CA certificate into " + sub;
            return false;
        }
    }
    return true;
}

} // namespace testcerts

#endif /* TESTS_COMMON_CERTS_H */
