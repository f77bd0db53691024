// The pointer inside an external value that Node itself made (see nodeexternal.cc).
#ifndef OVELIX_NODEEXTERNAL_H
#define OVELIX_NODEEXTERNAL_H

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>

#ifdef __cplusplus
extern "C" {
#endif
// NULL when the value is not an external.
void *node_external_value(napi_value value);
#ifdef __cplusplus
}
#endif

#endif
