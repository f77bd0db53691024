// Exclusive accepting on a shared listening socket (see acceptor.c).
#ifndef OVELIX_ACCEPTOR_H
#define OVELIX_ACCEPTOR_H

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>

// Adds exclusiveAcceptor and duplicateListener to the addon's exports.
void acceptor_register(napi_env env, napi_value exports);

#endif
