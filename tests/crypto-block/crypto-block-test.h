/* Shared helpers of the block-encryption and secret tests. */
#ifndef TESTS_CRYPTO_BLOCK_TEST_H
#define TESTS_CRYPTO_BLOCK_TEST_H

#include "yvor/osdep.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/support.h"
#include "crypto/block.h"
#include "crypto/secret.h"
#include "yom/object.h"
#include "yom/object_interfaces.h"
#include "yvor/module.h"

namespace cbtest {

// Builds the fixtures that the block-encryption and secret tests share. UserObject registers a
// secret under an id, OpenOpts hands that id to the block layer, and the layer moves header bytes
// through the Container callbacks, which get the Container back as their opaque pointer. The
// secret, the options and the Container must therefore stay alive during the calls that use them.
typedef std::vector<uint8_t> Bytes;

using testsupport::take_error;

/*
 * A user-created object under "/objects", removed again at scope end.
 * Secret objects are created as a user would: properties first, then the
 * object is attached under its id and completed.
 */
class UserObject {
public:
    UserObject() = default;
    // Two copies would hold the same obj_ and both destructors would unparent it, so copying is
    // ruled out.
    UserObject(const UserObject &) = delete;
    UserObject &operator=(const UserObject &) = delete;
    ~UserObject()
    {
        // obj_ is null when create() was not called or failed, and then there is nothing to
        // detach.
        if (obj_) {
            object_unparent(obj_);
        }
    }

    /* "" on success, else the error text (the object is not kept). */
    std::string create(const char *type, const std::string &id,
                       const std::vector<std::pair<const char *, std::string>> &props)
    {
        // Runs on every create(), so it has to tolerate repeated calls. It comes first because
        // object_new() looks the type up by name.
        testsupport::init_object_types();
        Error *err = nullptr;
        Object *obj = object_new(type);
        for (const auto &p : props) {
            // This call takes the value before the property name, hence second before first.
            object_property_set_str(obj, p.second.c_str(), p.first, &err);
            if (err) {
                // Nothing else refers to the object yet, so dropping the creation reference is all
                // the cleanup needed.
                object_unref(obj);
                return take_error(err);
            }
        }
        object_property_add_child(object_get_objects_root(), id.c_str(), obj, &err);
        // The tree holds its own reference to an attached child, so the creation reference is
        // dropped on both paths. After a success obj stays valid through its parent, after a
        // failure it is not touched again.
        object_unref(obj);
        if (err) {
            return take_error(err);
        }
        if (object_dynamic_cast(obj, TYPE_USER_CREATABLE)) {
            UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(obj);
            if (ucc->complete) {
                ucc->complete(USER_CREATABLE(obj), &err);
            }
        }
        if (err) {
            // The object was already attached when completion failed, so it must leave the tree
            // again or its id would still resolve.
            object_unparent(obj);
            return take_error(err);
        }
        // Use an instance for one successful create(), since the destructor unparents only the
        // object stored here.
        obj_ = obj;
        return "";
    }

    Object *get() const { return obj_; }

private:
    Object *obj_ = nullptr;
};

/* A secret with inline text data (raw format). */
inline std::string make_secret(UserObject &o, const std::string &id, const std::string &data)
{
    return o.create(TYPE_YCRYPTO_SECRET, id, { { "data", data } });
}

/*
 * A container held in memory or in a file, with the three header callbacks
 * of the front end. payload_size is added to the header length at init.
 */
struct Container {
    Bytes mem;
    // The descriptor is borrowed: the callbacks use it but do not close it.
    int fd = -1;            /* when >= 0, the file is used instead of mem */
    uint64_t payload_size = 0;
    // Both counters go up before the transfer, so failed calls count too.
    int reads = 0;
    int writes = 0;

    static ssize_t read_cb(YCryptoBlock *, size_t offset, uint8_t *buf, size_t len,
                           void *opaque, Error **errp)
    {
        Container *c = (Container *)opaque;
        c->reads++;
        if (c->fd >= 0) {
            ssize_t n = pread(c->fd, buf, len, (off_t)offset);
            if (n < 0) {
                error_setg_errno(errp, errno, "Could not read encryption header");
                return -errno;
            }
            // A file that ends inside the requested range reads as zeros from there on. With 1000
            // bytes available and 4096 wanted, the last 3096 are cleared and the full 4096
            // reported.
            if ((size_t)n < len) {
                memset(buf + n, 0, len - n);
            }
            return (ssize_t)len;
        }
        // Unlike the file path, memory refuses a range past its end. Testing offset first keeps
        // the subtraction from wrapping: with 1024 bytes held, offset 1000 and length 100, only 24
        // are left and the read fails.
        if (offset > c->mem.size() || len > c->mem.size() - offset) {
            error_setg_errno(errp, EIO, "Could not read encryption header");
            return -EIO;
        }
        memcpy(buf, c->mem.data() + offset, len);
        return (ssize_t)len;
    }

    static ssize_t init_cb(YCryptoBlock *, size_t headerlen, void *opaque, Error **errp)
    {
        Container *c = (Container *)opaque;
        uint64_t size = headerlen + c->payload_size;
        if (c->fd >= 0) {
            // Extending a file this way fills it with zeros, so the payload area reads as zeros
            // until it is written.
            if (ftruncate(c->fd, (off_t)size) < 0) {
                error_setg_errno(errp, errno, "Could not resize file");
                return -errno;
            }
            return 0;
        }
        c->mem.resize(size);
        return 0;
    }

    static ssize_t write_cb(YCryptoBlock *, size_t offset, const uint8_t *buf, size_t len,
                            void *opaque, Error **errp)
    {
        Container *c = (Container *)opaque;
        c->writes++;
        if (c->fd >= 0) {
            ssize_t n = pwrite(c->fd, buf, len, (off_t)offset);
            if (n < 0) {
                error_setg_errno(errp, errno, "Could not write encryption header");
                return -errno;
            }
            return n;
        }
        if (offset + len > c->mem.size()) {
            c->mem.resize(offset + len);
        }
        memcpy(c->mem.data() + offset, buf, len);
        return (ssize_t)len;
    }
};

/* Open options of a format with an optional key secret. */
struct OpenOpts {
    YCryptoBlockOpenOptions o = {};
    std::string secret;
    OpenOpts(YCryptoBlockFormat format, const char *secret_id)
    {
        o.format = format;
        if (secret_id) {
            // The text is copied first and the pointer taken afterwards, because an assignment may
            // move the string's buffer. key_secret then borrows from this struct, so do not copy
            // the struct or release the options with the yapi free function.
            secret = secret_id;
            o.u.luks.has_key_secret = true; /* qcow and luks share the layout */
            o.u.luks.key_secret = (char *)secret.c_str();
        }
    }
    YCryptoBlockOpenOptions *get() { return &o; }
};

// unique_ptr does not call its deleter for a null pointer, so a failed open or create needs no
// special handling.
struct BlockDeleter {
    void operator()(YCryptoBlock *b) const { ycrypto_block_free(b); }
};
typedef std::unique_ptr<YCryptoBlock, BlockDeleter> BlockPtr;

struct InfoDeleter {
    void operator()(YCryptoBlockInfo *i) const { yapi_free_YCryptoBlockInfo(i); }
};
typedef std::unique_ptr<YCryptoBlockInfo, InfoDeleter> InfoPtr;

// The same length and seed give the same bytes. Since i * 131 repeats every 256 bytes, the i >> 9
// term is what makes 512-byte sectors differ: with seed 11, byte 0 is 77 and byte 512 is 78.
inline Bytes pattern(size_t len, unsigned seed)
{
    Bytes b(len);
    for (size_t i = 0; i < len; i++) {
        b[i] = (uint8_t)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    }
    return b;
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

/* Whether an independent tool is present; under CI its absence fails. */
inline bool have_tool(const char *name)
{
    char *path = g_find_program_in_path(name);
    if (!path) {
        // These directories are often absent from an ordinary user's PATH, though system tools are
        // installed there.
        const char *sbin[] = { "/usr/sbin/", "/sbin/" };
        for (const char *d : sbin) {
            std::string p = std::string(d) + name;
            if (g_file_test(p.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
                return true;
            }
        }
        return false;
    }
    g_free(path);
    return true;
}

// A macro, because FAIL and GTEST_SKIP return from the function they appear in; that function must
// return void. Used in SetUp, either one also keeps the test body from running. g_strcmp0 accepts
// the null of an unset CI variable.
#define REQUIRE_TOOL(name)                                                                \
    do {                                                                                  \
        if (!cbtest::have_tool(name)) {                                                   \
            if (g_strcmp0(g_getenv("CI"), "true") == 0) {                                 \
                FAIL() << name << " is required under CI (scripts/install-deps.sh)";      \
            }                                                                             \
            GTEST_SKIP() << name << " not installed";                                     \
        }                                                                                 \
    } while (0)

} // namespace cbtest

#endif /* TESTS_CRYPTO_BLOCK_TEST_H */
