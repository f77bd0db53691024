// Leaf certificates put into TLS contexts without parsing text (see leafcontext.c).
#ifndef OVELIX_LEAFCONTEXT_H
#define OVELIX_LEAFCONTEXT_H

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>

// Adds leafKey and installLeaf to the addon's exports.
void leaf_context_register(napi_env env, napi_value exports);

#endif
