// A file's bytes mapped into memory, shared with every process that maps it,
// and memory shared between the primary and a helper (see sharedfile.c).
#ifndef OVELIX_SHAREDFILE_H
#define OVELIX_SHAREDFILE_H

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>

// Adds mapFile, sharedMemory and mapShared to the addon's exports.
void shared_file_register(napi_env env, napi_value exports);

#endif
