/*
 * TLS credentials objects: properties, the files each endpoint loads, and
 * the checks of the own certificate and the CA list at load time.
 *
 * Certificates that certtool cannot make (missing or odd extensions,
 * critical purposes, an encrypted key, a CA list of 17) are made by a small
 * script on Python's cryptography package.
 */
#include "tls-test.h"

#include "crypto/secret.h"

using namespace tlstest;

namespace {

/* Writes the odd certificates under ODD (argv[2]) using the test PKI in
 * argv[1]. Each folder holds the files one load needs. */
const char *const ODD_CERTS_SCRIPT = R"PY(
import datetime, os, sys
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa

pki, odd = sys.argv[1], sys.argv[2]
def load_key(p):
    return serialization.load_pem_private_key(open(p, 'rb').read(), None)
ca_key = load_key(pki + '/ca-key.pem')
ca_cert = x509.load_pem_x509_certificate(open(pki + '/ca-cert.pem', 'rb').read())
leaf_key = load_key(pki + '/server/server-key.pem')
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)
pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
key_pem = lambda k, enc=serialization.NoEncryption(): k.private_bytes(
    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, enc)
name = lambda cn: x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

def ku(**on):
    flags = dict(digital_signature=False, content_commitment=False, key_encipherment=False,
                 data_encipherment=False, key_agreement=False, key_cert_sign=False,
                 crl_sign=False, encipher_only=False, decipher_only=False)
    flags.update(on)
    return x509.KeyUsage(**flags)

def make(cn, exts, signer_key=ca_key, issuer=ca_cert.subject, key=leaf_key,
         start=now - day, end=now + 30 * day):
    b = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end))
    for ext, crit in exts:
        b = b.add_extension(ext, critical=crit)
    return b.sign(signer_key, hashes.SHA256())

def self_signed(cn, exts, **kw):
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048) if 'key' not in kw else kw.pop('key')
    return make(cn, exts, signer_key=k, issuer=name(cn), key=k, **kw)

def put(sub, files):
    os.makedirs(odd + '/' + sub, exist_ok=True)
    for fname, data in files.items():
        open(odd + '/' + sub + '/' + fname, 'wb').write(data)

ca_pem = pem(ca_cert)
san = (x509.SubjectAlternativeName([x509.DNSName('localhost')]), False)
bc_leaf = (x509.BasicConstraints(ca=False, path_length=None), True)
ku_leaf = (ku(digital_signature=True, key_encipherment=True), True)
def server(sub, exts, role='server'):
    put(sub, {'ca-cert.pem': ca_pem, role + '-cert.pem': pem(make('localhost', exts)),
              role + '-key.pem': key_pem(leaf_key)})

server('leaf-is-ca', [san, (x509.BasicConstraints(ca=True, path_length=None), True), ku_leaf])
server('client-is-ca', [(x509.BasicConstraints(ca=True, path_length=None), True), ku_leaf],
       role='client')
server('no-digital-signature', [san, bc_leaf, (ku(key_encipherment=True), True)])
server('no-key-encipherment', [san, bc_leaf, (ku(digital_signature=True), True)])
server('no-key-encipherment-noncritical', [san, bc_leaf, (ku(digital_signature=True), False)])
server('purpose-client-critical', [san, bc_leaf, ku_leaf,
       (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), True)])
server('purpose-client-noncritical', [san, bc_leaf, ku_leaf,
       (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), False)])
server('purpose-any-critical', [san, bc_leaf, ku_leaf,
       (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE]), True)])
server('client-purpose-server-critical', [bc_leaf, ku_leaf,
       (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), True)], role='client')
server('no-extensions', [])

bc_ca = (x509.BasicConstraints(ca=True, path_length=None), True)
put('ca-no-basic-constraints', {'ca-cert.pem': pem(self_signed('No BC CA', []))})
put('ca-not-a-ca', {'ca-cert.pem': pem(self_signed('Not a CA',
    [(x509.BasicConstraints(ca=False, path_length=None), True)]))})
put('ca-cannot-sign', {'ca-cert.pem': pem(self_signed('No signing CA',
    [bc_ca, (ku(digital_signature=True), True)]))})
put('ca-expired', {'ca-cert.pem': pem(self_signed('Old CA', [bc_ca],
    start=now - 40 * day, end=now - day))})
many = [pem(self_signed('CA %d' % i, [bc_ca], key=leaf_key)) for i in range(17)]
put('ca-16', {'ca-cert.pem': b''.join(many[:16])})
put('ca-17', {'ca-cert.pem': b''.join(many)})

srv = open(pki + '/server/server-cert.pem', 'rb').read()
put('encrypted-key', {'ca-cert.pem': ca_pem, 'server-cert.pem': srv,
    'server-key.pem': key_pem(leaf_key, serialization.BestAvailableEncryption(b's3cret')),
    'dh-params.pem': open(pki + '/server/dh-params.pem', 'rb').read()})
)PY";

// Fixture for tests that load credentials from folders on disk. Each test gets its own folder tmp_
// for files it may change. The PKI from pki() and the generated certificates from odd_dir() are
// shared between tests, so a test that has to alter a file first copies it with folder(). load()
// turns one set of properties into the resulting error text, which lets the tables below compare
// plain strings.
class TLSCredsTest : public ::testing::Test {
protected:
    // GoogleTest runs this before each test on a new fixture object, so tmp_ never carries over
    // from one test to the next. The object types are registered first because the test bodies
    // create objects by type name.
    void SetUp() override
    {
        testsupport::init_object_types();
        TLSTEST_REQUIRE_PKI();
        // GLib replaces the X's with a unique suffix, creates the folder and returns an allocated
        // path. The path is copied into tmp_, so the GLib string can be freed at once.
        char *d = g_dir_make_tmp("yvor-tls-case-XXXXXX", nullptr);
        tmp_ = d;
        g_free(d);
    }
    // GoogleTest calls this also after an ASSERT has ended the test body early, so folders made by
    // folder() go away on failure too.
    void TearDown() override { remove_tree(tmp_); }

    // Holds the reason why the single attempt in odd_dir() failed. It is returned by non-const
    // reference so that odd_dir() can fill it and a test can print it. It stays empty until a
    // failure.
    static std::string &odd_failure()
    {
        static std::string s;
        return s;
    }
    /* The odd certificates, made once per program. */
    static const std::string &odd_dir()
    {
        // An empty dir can mean "not made yet" or "making it failed", so tried tells the two
        // apart. Without it, each call after a failure would run the script again.
        static std::string dir;
        static bool tried = false;
        if (!tried) {
            tried = true;
            // The output goes below the shared PKI folder and not into tmp_, because TearDown
            // would delete it after the first test that used it.
            std::string d = pki() + "/odd";
            // With "python3 -c", sys.argv[0] is "-c", so pki() arrives as argv[1] and the output
            // folder as argv[2], which is how the script reads them.
            testtool::Tool t = testtool::run_tool({"python3", "-c", ODD_CERTS_SCRIPT, pki(), d});
            if (t.status == 0) {
                // The path is published only after exit status 0. A run that stopped halfway may
                // have left some folders behind, and callers then still see an empty string.
                dir = d;
            } else {
                odd_failure() = "making the odd certificates failed: " + t.out;
            }
        }
        return dir;
    }

    /* A folder of TMP_ with copies of FILES of FROM, and extra texts. */
    std::string folder(const std::string &name, const std::string &from,
                       std::vector<std::string> files, Props texts = {})
    {
        // Only one directory level is created here, so name has to be a single component such as
        // "bad-dh", not a nested path.
        std::string dir = tmp_ + "/" + name;
        g_mkdir(dir.c_str(), 0700);
        for (const std::string &f : files) {
            std::string t;
            // An ASSERT needs a function returning void, so an unreadable source is recorded as a
            // failure with its path and the folder is still completed.
            EXPECT_TRUE(read_text(from + "/" + f, &t)) << from << "/" << f;
            write_text(dir + "/" + f, t);
        }
        // The texts are written after the copies, so a text with the name of a copied file
        // replaces it. For example, srv with {"server-cert.pem", "garbage\n"} gives a valid CA,
        // key and DH parameters next to a broken certificate. A name that was not copied, such as
        // ca-crl.pem, is simply added.
        for (const auto &[f, t] : texts) {
            write_text(dir + "/" + f, t);
        }
        return dir;
    }

    /* The load error of a credentials object ("" when it loaded). */
    static std::string load(const char *type, const Props &props)
    {
        // The properties are applied and the files loaded within new_creds(), so a failure of
        // either kind ends up in err and comes back as text.
        Error *err = nullptr;
        Object *obj = new_creds(type, props, &err);
        std::string e = take_error(err);
        // An object that came back must also report itself as loaded. The reference from
        // new_creds() is dropped here, so rows of a table don't share an object.
        if (obj) {
            EXPECT_TRUE(object_property_get_bool(obj, "loaded", &error_abort));
            object_unref(obj);
        }
        return e;
    }

    // Absolute path of this test's folder, without a trailing slash; callers add "/name"
    // themselves.
    std::string tmp_;
};

// Walks one object through its states: defaults, properties set, loaded, unloaded, and a second
// load that fails. The steps depend on each other, since each starts from the state the one before
// it left.
TEST_F(TLSCredsTest, PropertiesAndLoadedState)
{
    const std::string &d = pki();
    // The plain object_new() sets no properties and loads nothing, which is what lets the defaults
    // be seen. creds is the same object under another type and holds no reference of its own, so
    // the one object_unref() at the end covers both.
    Object *obj = object_new(TYPE_YCRYPTO_TLS_CREDS_X509);
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);
    /* Defaults. */
    EXPECT_TRUE(object_property_get_bool(obj, "verify-peer", &error_abort));
    EXPECT_TRUE(object_property_get_bool(obj, "sanity-check", &error_abort));
    EXPECT_FALSE(object_property_get_bool(obj, "loaded", &error_abort));
    EXPECT_EQ(creds->endpoint, YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT);
    EXPECT_EQ(creds->dir, nullptr);
    EXPECT_EQ(creds->priority, nullptr);

    // object_property_parse() takes the value as text, before the property name, and converts it
    // to the property's type: "server" becomes the endpoint enum value and "off" a false
    // verifyPeer.
    object_property_parse(obj, "server", "endpoint", &error_abort);
    object_property_parse(obj, "off", "verify-peer", &error_abort);
    // A private copy is used because the test later overwrites server-cert.pem in it; the shared
    // PKI must stay intact for other tests.
    std::string dir = folder("srv", d + "/server",
                             {"ca-cert.pem", "server-cert.pem", "server-key.pem", "dh-params.pem"});
    object_property_set_str(obj, dir.c_str(), "dir", &error_abort);
    object_property_set_str(obj, "NORMAL:-VERS-TLS1.3", "priority", &error_abort);
    EXPECT_EQ(creds->endpoint, YCRYPTO_TLS_CREDS_ENDPOINT_SERVER);
    EXPECT_FALSE(creds->verifyPeer);
    // The first comparison is by content, since one side is a std::string. The second compares two
    // char pointers, so it checks that the getter returned separate memory. That is why g_free(s)
    // leaves creds->dir usable for the load below.
    char *s = object_property_get_str(obj, "dir", &error_abort);
    EXPECT_EQ(s, dir);
    EXPECT_NE(s, creds->dir); /* a copy */
    g_free(s);

    Error *err = nullptr;
    // A word that is not an endpoint name must be reported as an error. The loads below still
    // depend on the endpoint being "server".
    object_property_parse(obj, "middle", "endpoint", &err);
    EXPECT_NE(take_error(err), "");

    /* Loading, unloading, and loading again reads the files anew. */
    object_property_set_bool(obj, true, "loaded", &error_abort);
    EXPECT_TRUE(object_property_get_bool(obj, "loaded", &error_abort));
    // The DH parameters serve as a visible sign of the loaded state: set after loading, because
    // the folder has dh-params.pem, and null again after unloading.
    EXPECT_NE(creds->dh_params, nullptr);
    object_property_set_bool(obj, false, "loaded", &error_abort);
    EXPECT_FALSE(object_property_get_bool(obj, "loaded", &error_abort));
    EXPECT_EQ(creds->dh_params, nullptr);
    // Only the certificate is exchanged, under the same path; the CA list, key and DH parameters
    // stay as they were. An object that kept its first certificate would load again without an
    // error, so the expiry message shows that the file was read anew.
    std::string expired;
    ASSERT_TRUE(read_text(d + "/expired/server-cert.pem", &expired));
    write_text(dir + "/server-cert.pem", expired);
    object_property_set_bool(obj, true, "loaded", &err);
    EXPECT_EQ(take_error(err), "The server certificate " + dir + "/server-cert.pem has expired");
    /* A failed load leaves nothing loaded. */
    EXPECT_FALSE(object_property_get_bool(obj, "loaded", &error_abort));
    object_unref(obj);
}

/* Credentials are user-created objects found by their id. */
TEST_F(TLSCredsTest, CreatedUnderObjectsById)
{
    testsupport::init_object_types();
    Object *root = object_get_objects_root();
    // Nothing here sets "loaded", yet it is true afterwards: creating the object with its
    // properties also loads it. The null pointer ends the property list, and the temporary string
    // behind c_str() lives until the call returns.
    Object *obj =
        object_new_with_props(TYPE_YCRYPTO_TLS_CREDS_ANON, root, "tls-creds-test0", &error_abort,
                              "endpoint", "server", "dir", (pki() + "/server").c_str(), nullptr);
    EXPECT_EQ(object_resolve_path_component(root, "tls-creds-test0"), obj);
    EXPECT_TRUE(object_property_get_bool(obj, "loaded", &error_abort));
    // The object is ended by taking it out of the tree, with no object_unref() by the test. The
    // pointer must not be used after this.
    object_unparent(obj);
    EXPECT_EQ(object_resolve_path_component(root, "tls-creds-test0"), nullptr);

    /* A failed load creates nothing. */
    Error *err = nullptr;
    // X.509 credentials need a folder, so leaving out "dir" is a simple way to make the load fail.
    // The lookup afterwards checks that the id was not left registered.
    EXPECT_EQ(object_new_with_props(TYPE_YCRYPTO_TLS_CREDS_X509, root, "tls-creds-test1", &err,
                                    "endpoint", "server", nullptr),
              nullptr);
    EXPECT_EQ(take_error(err), "Missing 'dir' property value");
    EXPECT_EQ(object_resolve_path_component(root, "tls-creds-test1"), nullptr);
}

// Anonymous credentials need no certificates, so the only file at stake is dh-params.pem. The
// table separates an absent file, which is accepted, from one that is present but malformed, which
// is an error.
TEST_F(TLSCredsTest, AnonymousLoads)
{
    const std::string &d = pki();
    // No files are copied, so this folder holds just the malformed parameters. The next one holds
    // nothing at all.
    std::string bad = folder("bad-dh", d, {}, {{"dh-params.pem", "not parameters\n"}});
    std::string empty = folder("empty", d, {});
    struct Case {
        const char *what;
        Props props;
        std::string error_prefix;
    } cases[] = {
        {"client without dir", {{"endpoint", "client"}}, ""},
        {"server with parameters", {{"endpoint", "server"}, {"dir", d + "/server"}}, ""},
        /* Without a file the server generates its parameters. */
        {"server without dir", {{"endpoint", "server"}}, ""},
        {"server, folder without parameters", {{"endpoint", "server"}, {"dir", empty}}, ""},
        {"server, malformed parameters",
         {{"endpoint", "server"}, {"dir", bad}},
         "Unable to load DH parameters from " + bad + "/dh-params.pem: "},
        /* An absent optional file is absent, whatever is missing on its path. */
        {"server, missing folder", {{"endpoint", "server"}, {"dir", tmp_ + "/none"}}, ""},
    };
    for (const Case &c : cases) {
        std::string e = load(TYPE_YCRYPTO_TLS_CREDS_ANON, c.props);
        // Success needs its own branch: an empty prefix matches at the start of any string, so the
        // prefix test below would accept whatever error came back.
        if (c.error_prefix.empty()) {
            EXPECT_EQ(e, "") << c.what;
        } else {
            // rfind() with position 0 looks only at the start of the string: it gives 0 when e
            // begins with the prefix and npos otherwise. The detail after the prefix is not
            // compared, only printed on a mismatch.
            EXPECT_EQ(e.rfind(c.error_prefix, 0), 0u) << c.what << ": " << e;
        }
    }
}

/* Every load step and check of X.509 credentials: one row per folder and
 * the error it gives ("" = it loads). */
TEST_F(TLSCredsTest, X509LoadsAndChecks)
{
    TESTPEER_REQUIRE_TOOL("python3");
    // The interpreter can be installed without the package, so an import is tried separately.
    // Under CI its absence is a failure, because a skip would quietly drop the whole table;
    // elsewhere the test is skipped.
    if (testtool::run_tool({"python3", "-c", "import cryptography"}).status != 0) {
        if (testpeer::under_ci()) {
            FAIL() << "Python's cryptography package is missing (scripts/install-deps.sh)";
        }
        GTEST_SKIP() << "Python's cryptography package is not installed";
    }
    // Python and the package are known to work by now, so an empty path means the script itself
    // failed. The condition runs odd_dir() first, which fills odd_failure() before the message is
    // built.
    ASSERT_FALSE(odd_dir().empty()) << odd_failure();
    const std::string &d = pki();
    const std::string &o = odd_dir();
    // The files of a complete server folder. Most folders below start from this set and spoil or
    // add one file, so that the expected error can be traced to that file.
    const std::vector<std::string> srv = {"ca-cert.pem", "server-cert.pem", "server-key.pem",
                                          "dh-params.pem"};
    std::string no_key = folder("no-key", d + "/server", {"ca-cert.pem", "server-cert.pem"});
    std::string no_dh =
        folder("no-dh", d + "/server", {"ca-cert.pem", "server-cert.pem", "server-key.pem"});
    std::string bad_cert =
        folder("bad-cert", d + "/server", srv, {{"server-cert.pem", "garbage\n"}});
    std::string bad_client = folder("bad-client", d + "/client", {"ca-cert.pem", "client-key.pem"},
                                    {{"client-cert.pem", "garbage\n"}});
    std::string bad_ca = folder("bad-ca", d + "/server", srv, {{"ca-cert.pem", "garbage\n"}});
    std::string bad_dh = folder("bad-dh", d + "/server", srv, {{"dh-params.pem", "junk\n"}});
    std::string bad_crl = folder("bad-crl", d + "/server", srv, {{"ca-crl.pem", "junk\n"}});
    std::string other = folder("other", d + "/other-server", srv);
    /* A client key without its certificate is not loaded at all. */
    std::string key_only = folder("key-only", d + "/client", {"ca-cert.pem", "client-key.pem"});

    // Builds the properties of one row, with the extra ones after endpoint and dir. The lambda
    // takes the extras by value with an empty default, so a row that needs none just passes the
    // folder.
    auto server = [](const std::string &dir, Props more = {}) {
        Props p = {{"endpoint", "server"}, {"dir", dir}};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    };
    auto client = [](const std::string &dir, Props more = {}) {
        Props p = {{"endpoint", "client"}, {"dir", dir}};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    };
    // Turns off the checks of the certificates but not the loading. The expired certificate then
    // loads, while the garbage one still fails, only later: with "Cannot load certificate" instead
    // of "Unable to import server certificate".
    const Props sanity_off = {{"sanity-check", "off"}};
    // The system's text is fetched at run time, so the rows don't depend on its wording. The
    // result doesn't end in ": ", so messages built with it are compared in full.
    const std::string enoent = std::string(": ") + strerror(ENOENT);

    // Several rows are neighbours on either side of a rule, and should be changed together. 16 CA
    // certificates load and 17 do not, both cut from one list. Key usage without key encipherment
    // is refused when the extension is critical and accepted when it is not, and the client-only
    // purpose behaves the same way.
    struct Case {
        const char *what;
        Props props;
        std::string error; /* exact, or a prefix when it ends in ": " */
    } cases[] = {
        /* Files and folders. */
        {"server", server(d + "/server"), ""},
        {"server without dir", {{"endpoint", "server"}}, "Missing 'dir' property value"},
        {"client without dir", {{"endpoint", "client"}}, "Missing 'dir' property value"},
        {"missing folder", server(tmp_ + "/none"),
         "Unable to access credentials " + tmp_ + "/none/ca-cert.pem" + enoent},
        {"server without key", server(no_key),
         "Unable to access credentials " + no_key + "/server-key.pem" + enoent},
        {"server without DH parameters", server(no_dh), ""},
        {"malformed DH parameters", server(bad_dh),
         "Unable to load DH parameters from " + bad_dh + "/dh-params.pem: "},
        {"malformed revocation list", server(bad_crl),
         "Cannot load CRL '" + bad_crl + "/ca-crl.pem': "},
        {"client with a certificate", client(d + "/client"), ""},
        {"client with only the CA", client(d + "/client-ca-only"), ""},
        {"client key without certificate", client(key_only), ""},

        /* Reading and importing. */
        {"malformed server certificate", server(bad_cert),
         "Unable to import server certificate " + bad_cert + "/server-cert.pem: "},
        {"malformed client certificate", client(bad_client),
         "Unable to import client certificate " + bad_client + "/client-cert.pem: "},
        {"malformed server certificate, unchecked", server(bad_cert, sanity_off),
         "Cannot load certificate '" + bad_cert + "/server-cert.pem' & key '" + bad_cert +
             "/server-key.pem': "},
        {"malformed CA list", server(bad_ca),
         "Unable to import CA certificate list " + bad_ca + "/ca-cert.pem"},
        {"16 CA certificates", client(o + "/ca-16"), ""},
        {"17 CA certificates", client(o + "/ca-17"),
         "Unable to import CA certificate list " + o + "/ca-17/ca-cert.pem"},

        /* Dates. */
        {"expired server", server(d + "/expired"),
         "The server certificate " + d + "/expired/server-cert.pem has expired"},
        {"expired server, unchecked", server(d + "/expired", sanity_off), ""},
        {"server not yet active", server(d + "/not-yet"),
         "The server certificate " + d + "/not-yet/server-cert.pem is not yet active"},
        {"expired CA", client(o + "/ca-expired"),
         "The CA certificate " + o + "/ca-expired/ca-cert.pem has expired"},

        /* Basic constraints. */
        {"server certificate is a CA", server(o + "/leaf-is-ca"),
         "The certificate " + o +
             "/leaf-is-ca/server-cert.pem basic constraints show a CA, but we need one for a "
             "server"},
        {"client certificate is a CA", client(o + "/client-is-ca"),
         "The certificate " + o +
             "/client-is-ca/client-cert.pem basic constraints show a CA, but we need one for a "
             "client"},
        {"CA that is not a CA", client(o + "/ca-not-a-ca"),
         "The certificate " + o + "/ca-not-a-ca/ca-cert.pem basic constraints do not show a CA"},
        {"CA without basic constraints", client(o + "/ca-no-basic-constraints"),
         "The certificate " + o +
             "/ca-no-basic-constraints/ca-cert.pem is missing basic constraints for a CA"},
        {"server without extensions", server(o + "/no-extensions"), ""},

        /* Key usage. */
        {"CA that cannot sign", client(o + "/ca-cannot-sign"),
         "Certificate " + o +
             "/ca-cannot-sign/ca-cert.pem usage does not permit certificate "
             "signing"},
        {"no digital signature", server(o + "/no-digital-signature"),
         "Certificate " + o +
             "/no-digital-signature/server-cert.pem usage does not permit "
             "digital signature"},
        {"no key encipherment", server(o + "/no-key-encipherment"),
         "Certificate " + o +
             "/no-key-encipherment/server-cert.pem usage does not permit key "
             "encipherment"},
        {"no key encipherment, not critical", server(o + "/no-key-encipherment-noncritical"), ""},

        /* Key purpose. */
        {"server for clients only, critical", server(o + "/purpose-client-critical"),
         "Certificate " + o +
             "/purpose-client-critical/server-cert.pem purpose does not allow "
             "use with a TLS server"},
        {"server for clients only, not critical", server(o + "/purpose-client-noncritical"), ""},
        {"server for any purpose, critical", server(o + "/purpose-any-critical"), ""},
        {"client for servers only, critical", client(o + "/client-purpose-server-critical"),
         "Certificate " + o +
             "/client-purpose-server-critical/client-cert.pem purpose does "
             "not allow use with a TLS client"},

        /* Verification against the CA list. */
        {"server of another CA", server(other),
         "Our own certificate " + other + "/server-cert.pem failed validation against " + other +
             "/ca-cert.pem: The certificate hasn't got a known issuer"},

        /* The key's password from a secret. */
        {"encrypted key with its password",
         server(o + "/encrypted-key", {{"passwordid", "tls-test-pw"}}), ""},
        {"encrypted key, wrong password",
         server(o + "/encrypted-key", {{"passwordid", "tls-test-badpw"}}),
         "Cannot load certificate '" + o + "/encrypted-key/server-cert.pem' & key '" + o +
             "/encrypted-key/server-key.pem': "},
        {"encrypted key, no such secret",
         server(o + "/encrypted-key", {{"passwordid", "tls-test-nosuch"}}),
         "No secret with id 'tls-test-nosuch'"},
        {"encrypted key without password", server(o + "/encrypted-key"),
         "Cannot load certificate '" + o + "/encrypted-key/server-cert.pem' & key '" + o +
             "/encrypted-key/server-key.pem': "},
    };

    // The secrets must exist before the loop, because a load looks up its "passwordid" among the
    // objects by id. The rows hold only the id text, so the table can be built earlier. This value
    // matches the password the script encrypted the key with.
    Object *root = object_get_objects_root();
    Object *pw = object_new_with_props(TYPE_YCRYPTO_SECRET, root, "tls-test-pw", &error_abort,
                                       "data", "s3cret", nullptr);
    // A secret that exists but is wrong gets as far as decrypting the key and fails there. The id
    // "tls-test-nosuch" is deliberately never created, so its row fails at the lookup, with a
    // different message.
    Object *badpw = object_new_with_props(TYPE_YCRYPTO_SECRET, root, "tls-test-badpw", &error_abort,
                                          "data", "wrong", nullptr);
    for (const Case &c : cases) {
        std::string e = load(TYPE_YCRYPTO_TLS_CREDS_X509, c.props);
        // The ending of the expected text picks the comparison. "…/dh-params.pem: " ends in ": "
        // and is a prefix; "Missing 'dir' property value" is exact. The size test comes first
        // because for "" the subtraction 0 - 2 would wrap around and compare() would throw. An
        // empty text is therefore exact and means the row must load.
        bool prefix = c.error.size() >= 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0;
        if (prefix) {
            // Expectations, not assertions, are used in the loop, so one wrong row doesn't hide
            // the others and the secrets below are still removed.
            EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.what << ": " << e;
        } else {
            EXPECT_EQ(e, c.error) << c.what;
        }
    }
    // The object tree belongs to the whole process, not to the fixture, so the secrets are taken
    // out by hand. Otherwise their ids would still be taken if the test ran again in the same
    // process.
    object_unparent(pw);
    object_unparent(badpw);
}

} // namespace
