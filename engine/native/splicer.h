// Undecrypted tunnels moved by the kernel (see splicer.c).
#ifndef OVELIX_SPLICER_H
#define OVELIX_SPLICER_H

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>

// Adds spliceRelay to the addon's exports.
void splicer_register(napi_env env, napi_value exports);

#endif
