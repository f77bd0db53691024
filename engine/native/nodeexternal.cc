// The pointer inside a value Node itself made with v8::External (such as a
// TLS context's native context). Node-API's napi_get_value_external reads
// only externals that Node-API made, which wrap their pointer; one that Node
// made holds it bare. A napi_value is a v8::Local<v8::Value> under another
// name (that is how Node implements Node-API).
#include "nodeexternal.h"

#include <v8.h>

#include <cstring>

extern "C" void *node_external_value(napi_value value) {
  v8::Local<v8::Value> local;
  static_assert(sizeof local == sizeof value, "a napi_value is a v8::Local");
  std::memcpy(static_cast<void *>(&local), &value, sizeof value);
  if (local.IsEmpty() || !local->IsExternal()) return nullptr;
  return local.As<v8::External>()->Value();
}
