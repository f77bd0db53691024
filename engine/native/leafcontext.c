// Leaf certificates put into Node's TLS contexts as they are, without
// parsing text. A context made with tls.createSecureContext({ key, cert })
// reads both PEM texts through OpenSSL's decoders: a few milliseconds per
// leaf, most of it for the key, which is the same for every leaf. Here the
// key is read once, and each leaf's certificate goes in as the DER the
// issuer signed, in microseconds. The addon runs inside node, whose own
// OpenSSL (the one its TLS contexts use) it calls.
//
//   leafKey(pkcs8Der) -> key (an opaque handle, freed with it)
//     Throws when the bytes are not a private key.
//   installLeaf(context, key, certDer)
//     context: a SecureContext's native context (secureContext.context._external);
//     puts the certificate and the key into it. Throws when the certificate
//     cannot be read or does not match the key; the context is then unusable.

#define _GNU_SOURCE
#include "leafcontext.h"

#include "nodeexternal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdbool.h>

static void free_key(napi_env env, void *data, void *hint) {
  (void)env;
  (void)hint;
  EVP_PKEY_free(data);
}

static bool bytes_of(napi_env env, napi_value value, const unsigned char **data, size_t *len) {
  bool is_buffer = false;
  void *p = NULL;
  if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer || napi_get_buffer_info(env, value, &p, len) != napi_ok)
    return false;
  *data = p;
  return true;
}

static napi_value leaf_key(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  const unsigned char *der;
  size_t len;
  if (argc < 1 || !bytes_of(env, argv[0], &der, &len)) {
    napi_throw_type_error(env, NULL, "leafKey(pkcs8Der)");
    return NULL;
  }
  EVP_PKEY *key = d2i_AutoPrivateKey(NULL, &der, (long)len);
  if (!key) {
    ERR_clear_error();
    napi_throw_error(env, NULL, "leafKey: not a private key");
    return NULL;
  }
  napi_value out;
  if (napi_create_external(env, key, free_key, NULL, &out) != napi_ok) {
    EVP_PKEY_free(key);
    napi_throw_error(env, NULL, "leafKey: out of memory");
    return NULL;
  }
  return out;
}

static napi_value install_leaf(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  napi_valuetype key_type = napi_undefined;
  void *ctx = NULL, *key = NULL;
  const unsigned char *der;
  size_t len;
  // The context's external is Node's own, the key's this addon's.
  if (argc < 3 || !(ctx = node_external_value(argv[0])) || napi_typeof(env, argv[1], &key_type) != napi_ok ||
      key_type != napi_external || napi_get_value_external(env, argv[1], &key) != napi_ok || !key ||
      !bytes_of(env, argv[2], &der, &len)) {
    napi_throw_type_error(env, NULL, "installLeaf(context, key, certDer)");
    return NULL;
  }
  X509 *cert = d2i_X509(NULL, &der, (long)len);
  bool ok = cert && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  if (!ok) {
    ERR_clear_error();
    napi_throw_error(env, NULL, "installLeaf: the certificate cannot be used with the key");
  }
  return NULL;
}

void leaf_context_register(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"leafKey", NULL, leaf_key, NULL, NULL, NULL, napi_enumerable, NULL},
      {"installLeaf", NULL, install_leaf, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
}
