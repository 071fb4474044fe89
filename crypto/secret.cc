/*
 * Secret objects.
 *
 * Values (and the texts they come from) are overwritten with zeros before
 * they are freed: the decoded value, the inline "data" text, the contents
 * of a "file", intermediate base64 and ciphertext buffers and the key of an
 * encrypted secret.
 */
#include "yvor/osdep.h"

#include "crypto/block.h"
#include "crypto/cipher.h"
#include "crypto/secret.h"
#include "yom/object_interfaces.h"
#include "yvor/cutils.h"

namespace {

// Implements a user-creatable object that holds one secret value, read from inline text or a file,
// base64-decoded if asked, and decrypted if a key id is set. The setters for the inputs only store
// them; the value is made when "loaded" is set to true, which the complete hook does. Decryption
// fetches its key through the same public lookup that other code uses, so the key's secret must be
// loaded first. Lookups hand out copies that the caller owns, and the stored value stays with the
// object.
void wipe_text(char *s)
{
    // The test is needed because unset properties are null and strlen cannot take null.
    if (s) {
        ycrypto_block_free_key(s, strlen(s));
    }
}

/* Decrypts ciphertext (AES-256-CBC under the value of secret keyid, IV from
 * the base64 text iv) and strips its padding. 0 with a new NUL-terminated
 * buffer in *output, or -1 with errp set. */
int ycrypto_secret_decrypt(YCryptoSecret *secret, const uint8_t *input, size_t inputlen,
                           uint8_t **output, size_t *outputlen, Error **errp)
{
    // Everything the cleanup at the end reads is initialised before the first goto, because C++
    // forbids jumping over an initialisation into its scope.
    uint8_t *key = nullptr;
    size_t keylen = 0;
    uint8_t *iv = nullptr;
    size_t ivlen = 0;
    uint8_t *plaintext = nullptr;
    YCryptoCipher *aes = nullptr;
    int ret = -1;

    // The key is the value of another secret. The lookup returns a private copy, so this function
    // has to wipe and free it.
    if (ycrypto_secret_lookup(secret->keyid, &key, &keylen, errp) < 0) {
        goto out;
    }
    if (keylen != 32) {
        error_setg(errp, "Key should be 32 bytes in length");
        goto out;
    }
    if (!secret->iv) {
        error_setg(errp, "IV is required to decrypt secret");
        goto out;
    }
    iv = ybase64_decode(secret->iv, SIZE_MAX, &ivlen, errp);
    if (!iv) {
        goto out;
    }
    // CBC needs an IV of exactly one cipher block, which is 16 bytes for AES.
    if (ivlen != 16) {
        error_setg(errp, "IV should be 16 bytes in length not %zu", ivlen);
        goto out;
    }
    aes = ycrypto_cipher_new(YCRYPTO_CIPHER_ALG_AES_256, YCRYPTO_CIPHER_MODE_CBC, key, keylen,
                             errp);
    if (!aes || ycrypto_cipher_setiv(aes, iv, ivlen, errp) < 0) {
        goto out;
    }
    // The extra zero byte provides the NUL after the value, even when no padding follows it.
    plaintext = g_new0(uint8_t, inputlen + 1);
    if (ycrypto_cipher_decrypt(aes, input, plaintext, inputlen, errp) < 0) {
        goto out;
    }
    {
        /* The last byte counts the padding bytes. Empty data has none, and
         * so no valid padding either. */
        int npad = inputlen ? plaintext[inputlen - 1] : 0;
        if (inputlen == 0 || npad > 16 || (size_t)npad > inputlen) {
            error_setg(errp, "Incorrect number of padding bytes (%d) found on decrypted data",
                       npad);
            goto out;
        }
        // With 32 decrypted bytes of which the last is 5, len is 27. The 5 padding bytes are
        // zeroed, so the value is followed directly by a NUL.
        size_t len = inputlen - (size_t)npad;
        explicit_bzero(plaintext + len, inputlen - len);
        *output = plaintext;
        *outputlen = len;
        // The buffer now belongs to the caller. Clearing the local pointer keeps the cleanup below
        // from wiping and freeing it.
        plaintext = nullptr;
        ret = 0;
    }

out:
    // Success and failure both end here, and an early failure arrives with several pointers still
    // null, so the free helper has to accept null.
    ycrypto_block_free_key(plaintext, inputlen + 1);
    ycrypto_cipher_free(aes);
    ycrypto_block_free_key(iv, ivlen);
    ycrypto_block_free_key(key, keylen);
    return ret;
}

/* Loads and decodes the value; stores nothing on failure. */
void ycrypto_secret_load(YCryptoSecret *secret, Error **errp)
{
    // Exactly one source must be set. Both checks run before anything is allocated, so they can
    // return without cleanup.
    if (secret->file && secret->data) {
        error_setg(errp, "'file' and 'data' are mutually exclusive");
        return;
    }
    if (!secret->file && !secret->data) {
        error_setg(errp, "Either 'file' or 'data' must be provided");
        return;
    }

    /* The input, NUL-terminated at inputlen. */
    char *input = nullptr;
    size_t inputlen = 0;
    if (secret->file) {
        GError *gerr = nullptr;
        gsize len = 0;
        if (!g_file_get_contents(secret->file, &input, &len, &gerr)) {
            error_setg(errp, "Unable to read %s: %s", secret->file, gerr->message);
            g_error_free(gerr);
            return;
        }
        // The length comes from the file and not from strlen, so a raw file may contain NUL bytes,
        // and a trailing newline becomes part of the value.
        inputlen = len;
    } else {
        inputlen = strlen(secret->data);
        // Copying the inline text lets the cleanup treat both sources alike, while the property
        // keeps its own text for the getter and for later loads.
        input = g_strndup(secret->data, inputlen);
    }

    uint8_t *decoded = nullptr;
    size_t decodedlen = 0;
    uint8_t *value = nullptr;
    size_t valuelen = 0;

    if (secret->format == YCRYPTO_SECRET_FORMAT_BASE64) {
        decoded = ybase64_decode(input, inputlen, &decodedlen, errp);
        if (!decoded) {
            goto out;
        }
    } else {
        decoded = g_new0(uint8_t, inputlen + 1);
        memcpy(decoded, input, inputlen);
        decodedlen = inputlen;
    }

    // Decryption comes after base64 decoding, so the ciphertext can be given as base64 text. With
    // the raw format the input bytes are the ciphertext themselves.
    if (secret->keyid) {
        if (ycrypto_secret_decrypt(secret, decoded, decodedlen, &value, &valuelen, errp) < 0) {
            goto out;
        }
    } else {
        /* The value keeps a NUL byte after its last byte. */
        value = g_new0(uint8_t, decodedlen + 1);
        memcpy(value, decoded, decodedlen);
        valuelen = decodedlen;
    }

    // The old value is replaced only after every step that can fail, so a failed reload leaves the
    // previous value in place. The length must change together with the pointer, since it sets how
    // much is wiped next time; the added one covers the trailing NUL.
    ycrypto_block_free_key(secret->rawdata, secret->rawlen + 1);
    secret->rawdata = value;
    secret->rawlen = valuelen;

out:
    ycrypto_block_free_key(decoded, decodedlen + 1);
    ycrypto_block_free_key(input, inputlen + 1);
}

// Drops the value but keeps the inputs, so setting "loaded" to true again builds it anew. Until
// then, lookups of this secret fail with "has no data".
void ycrypto_secret_unload(YCryptoSecret *secret)
{
    ycrypto_block_free_key(secret->rawdata, secret->rawlen + 1);
    secret->rawdata = nullptr;
    secret->rawlen = 0;
}

bool ycrypto_secret_prop_get_loaded(Object *obj, Error **errp)
{
    (void)errp;
    /* Answers whether inline data is set, whatever the value's state. */
    return YCRYPTO_SECRET(obj)->data != nullptr;
}

// True loads, or reloads if a value is already present, and so picks up inputs changed since the
// last load. False unloads.
void ycrypto_secret_prop_set_loaded(Object *obj, bool value, Error **errp)
{
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);
    if (value) {
        ycrypto_secret_load(secret, errp);
    } else {
        ycrypto_secret_unload(secret);
    }
}

int ycrypto_secret_prop_get_format(Object *obj, Error **errp)
{
    (void)errp;
    return YCRYPTO_SECRET(obj)->format;
}

// Affects the next load only; a value already loaded is not decoded again. The same goes for the
// setters below.
void ycrypto_secret_prop_set_format(Object *obj, int value, Error **errp)
{
    (void)errp;
    YCRYPTO_SECRET(obj)->format = (YCryptoSecretFormat)value;
}

char *ycrypto_secret_prop_get_data(Object *obj, Error **errp)
{
    (void)errp;
    return g_strdup(YCRYPTO_SECRET(obj)->data);
}

void ycrypto_secret_prop_set_data(Object *obj, const char *value, Error **errp)
{
    (void)errp;
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);
    // The old text is released before the new one is copied, so value must not point into it. A
    // null value clears the property, because g_strdup returns null for null.
    wipe_text(secret->data);
    secret->data = g_strdup(value);
}

char *ycrypto_secret_prop_get_file(Object *obj, Error **errp)
{
    (void)errp;
    return g_strdup(YCRYPTO_SECRET(obj)->file);
}

void ycrypto_secret_prop_set_file(Object *obj, const char *value, Error **errp)
{
    (void)errp;
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);
    // This is only a path and not secret content, so a plain free is enough here, as it is for the
    // key id.
    g_free(secret->file);
    secret->file = g_strdup(value);
}

char *ycrypto_secret_prop_get_keyid(Object *obj, Error **errp)
{
    (void)errp;
    return g_strdup(YCRYPTO_SECRET(obj)->keyid);
}

void ycrypto_secret_prop_set_keyid(Object *obj, const char *value, Error **errp)
{
    (void)errp;
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);
    g_free(secret->keyid);
    secret->keyid = g_strdup(value);
}

char *ycrypto_secret_prop_get_iv(Object *obj, Error **errp)
{
    (void)errp;
    return g_strdup(YCRYPTO_SECRET(obj)->iv);
}

void ycrypto_secret_prop_set_iv(Object *obj, const char *value, Error **errp)
{
    (void)errp;
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);
    wipe_text(secret->iv);
    secret->iv = g_strdup(value);
}

// Loading goes through the "loaded" property, so a bad input or a failed decryption reaches the
// creator through errp.
void ycrypto_secret_complete(UserCreatable *uc, Error **errp)
{
    object_property_set_bool(OBJECT(uc), true, "loaded", errp);
}

void ycrypto_secret_finalize(Object *obj)
{
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);
    wipe_text(secret->iv);
    g_free(secret->file);
    g_free(secret->keyid);
    // The unload uses rawlen to wipe the value, so it has to run while both fields are still
    // intact.
    ycrypto_secret_unload(secret);
    wipe_text(secret->data);
    secret->iv = secret->file = secret->keyid = secret->data = nullptr;
}

void ycrypto_secret_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = ycrypto_secret_complete;

    object_class_property_add_bool(oc, "loaded", ycrypto_secret_prop_get_loaded,
                                   ycrypto_secret_prop_set_loaded, nullptr);
    object_class_property_add_enum(oc, "format", "YCryptoSecretFormat",
                                   &YCryptoSecretFormat_lookup, ycrypto_secret_prop_get_format,
                                   ycrypto_secret_prop_set_format, nullptr);
    object_class_property_add_str(oc, "data", ycrypto_secret_prop_get_data,
                                  ycrypto_secret_prop_set_data, nullptr);
    object_class_property_add_str(oc, "file", ycrypto_secret_prop_get_file,
                                  ycrypto_secret_prop_set_file, nullptr);
    object_class_property_add_str(oc, "keyid", ycrypto_secret_prop_get_keyid,
                                  ycrypto_secret_prop_set_keyid, nullptr);
    object_class_property_add_str(oc, "iv", ycrypto_secret_prop_get_iv,
                                  ycrypto_secret_prop_set_iv, nullptr);
}

// The null entry ends the list.
InterfaceInfo ycrypto_secret_interfaces[] = {
    { TYPE_USER_CREATABLE },
    { nullptr },
};

const TypeInfo ycrypto_secret_info = {
    .name = TYPE_YCRYPTO_SECRET,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YCryptoSecret),
    .instance_finalize = ycrypto_secret_finalize,
    .class_init = ycrypto_secret_class_init,
    .interfaces = ycrypto_secret_interfaces,
};

/* The secret named id under "/objects", or null with errp set. */
YCryptoSecret *ycrypto_secret_find(const char *secretid, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), secretid);
    if (!obj) {
        error_setg(errp, "No secret with id '%s'", secretid);
        return nullptr;
    }
    // The dynamic cast gives null for an object of another type, so a wrong id becomes an ordinary
    // error.
    YCryptoSecret *secret = (YCryptoSecret *)object_dynamic_cast(obj, TYPE_YCRYPTO_SECRET);
    if (!secret) {
        error_setg(errp, "Object with id '%s' is not a secret", secretid);
        return nullptr;
    }
    // A value copied at load time has at least its NUL byte allocated, even when it is empty. Null
    // therefore means not loaded, or unloaded again.
    if (!secret->rawdata) {
        error_setg(errp, "Secret with id '%s' has no data", secretid);
        return nullptr;
    }
    return secret;
}

} // namespace

void ycrypto_secret_register_types(void)
{
    type_register_static(&ycrypto_secret_info);
}

// Returns a copy with a NUL after its last byte, so it stays valid when the secret is reloaded or
// unloaded. The caller owns it and should wipe datalen + 1 bytes when freeing it. On failure the
// outputs are left unset.
int ycrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen, Error **errp)
{
    YCryptoSecret *secret = ycrypto_secret_find(secretid, errp);
    if (!secret) {
        return -1;
    }
    *data = g_new0(uint8_t, secret->rawlen + 1);
    memcpy(*data, secret->rawdata, secret->rawlen);
    *datalen = secret->rawlen;
    return 0;
}

char *ycrypto_secret_lookup_as_utf8(const char *secretid, Error **errp)
{
    uint8_t *data = nullptr;
    size_t datalen = 0;
    if (ycrypto_secret_lookup(secretid, &data, &datalen, errp) < 0) {
        return nullptr;
    }
    /* An explicit length makes an embedded NUL invalid too. */
    if (!g_utf8_validate((const char *)data, (gssize)datalen, nullptr)) {
        // The copy is wiped on this path too, and the message names the secret's id without
        // quoting its contents.
        ycrypto_block_free_key(data, datalen + 1);
        error_setg(errp, "Data from secret %s is not valid UTF-8", secretid);
        return nullptr;
    }
    // The NUL added by the lookup makes the buffer a C string. Ownership passes to the caller, who
    // has to wipe it as well as free it.
    return (char *)data;
}

char *ycrypto_secret_lookup_as_base64(const char *secretid, Error **errp)
{
    uint8_t *data = nullptr;
    size_t datalen = 0;
    if (ycrypto_secret_lookup(secretid, &data, &datalen, errp) < 0) {
        return nullptr;
    }
    char *ret = g_base64_encode(data, datalen);
    // Only the decoded copy is wiped here. The returned base64 text reveals the same secret, and
    // its handling is up to the caller.
    ycrypto_block_free_key(data, datalen + 1);
    return ret;
}
