/*
 * Encryption option converters for the image formats.
 */
#include "yvor/osdep.h"

#include "block/crypto.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-crypto.h"
#include "yapi/yobject-input-visitor.h"

YCryptoBlockOpenOptions *block_crypto_open_opts_init(YCryptoBlockFormat format, YDict *opts,
                                                     Error **errp)
{
    if (format != Y_CRYPTO_BLOCK_FORMAT_LUKS && format != Y_CRYPTO_BLOCK_FORMAT_QCOW) {
        error_setg(errp, "Unsupported block format %d", format);
        return nullptr;
    }
    Error *local_err = nullptr;
    YCryptoBlockOpenOptions *ret = g_new0(YCryptoBlockOpenOptions, 1);
    ret->format = format;

    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(opts));
    visit_start_struct(v, nullptr, nullptr, 0, &local_err);
    if (!local_err) {
        switch (format) {
        case Y_CRYPTO_BLOCK_FORMAT_LUKS:
            visit_type_YCryptoBlockOptionsLUKS_members(v, &ret->u.luks, &local_err);
            break;
        case Y_CRYPTO_BLOCK_FORMAT_QCOW:
            visit_type_YCryptoBlockOptionsQCow_members(v, &ret->u.qcow, &local_err);
            break;
        default:
            yvor_assert(false);
            break;
        }
        if (!local_err) {
            visit_check_struct(v, &local_err);
        }
        visit_end_struct(v, nullptr);
    }
    visit_free(v);

    if (local_err) {
        error_propagate(errp, local_err);
        yapi_free_YCryptoBlockOpenOptions(ret);
        return nullptr;
    }
    return ret;
}

YCryptoBlockCreateOptions *block_crypto_create_opts_init(YCryptoBlockFormat format,
                                                         YDict *opts, Error **errp)
{
    if (format != Y_CRYPTO_BLOCK_FORMAT_LUKS && format != Y_CRYPTO_BLOCK_FORMAT_QCOW) {
        error_setg(errp, "Unsupported block format %d", format);
        return nullptr;
    }
    Error *local_err = nullptr;
    YCryptoBlockCreateOptions *ret = g_new0(YCryptoBlockCreateOptions, 1);
    ret->format = format;

    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(opts));
    visit_start_struct(v, nullptr, nullptr, 0, &local_err);
    if (!local_err) {
        switch (format) {
        case Y_CRYPTO_BLOCK_FORMAT_LUKS:
            visit_type_YCryptoBlockCreateOptionsLUKS_members(v, &ret->u.luks, &local_err);
            break;
        case Y_CRYPTO_BLOCK_FORMAT_QCOW:
            visit_type_YCryptoBlockOptionsQCow_members(v, &ret->u.qcow, &local_err);
            break;
        default:
            yvor_assert(false);
            break;
        }
        if (!local_err) {
            visit_check_struct(v, &local_err);
        }
        visit_end_struct(v, nullptr);
    }
    visit_free(v);

    if (local_err) {
        error_propagate(errp, local_err);
        yapi_free_YCryptoBlockCreateOptions(ret);
        return nullptr;
    }
    return ret;
}
