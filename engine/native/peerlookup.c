// Finds the process at the other end of a local TCP connection without
// reading the machine's socket table, so the cost of one lookup does not grow
// with the number of sockets on the machine.
//
//   socketOwner(localAddress, localPort, remoteAddress, remotePort)
//     -> { inode, uid, state } for the socket bound to the local end and
//        connected to the remote end, or undefined when there is none.
//        Throws when the kernel cannot be asked (the caller falls back).
//   processOwning(inode, uid, firstPids, skipPid)
//     -> { pid, exe } for a process holding "socket:[inode]", or undefined.
//        The pids in firstPids are tried first, in order; then every process
//        of the socket's user (and, when running as root, root-owned ones:
//        the kernel shows non-dumpable processes as root's), the most recently started first.
//
// Both run where they are called. The lookup service (peerservice.c) does
// the same on a thread of its own; the addon also holds the proxy helpers'
// exclusive acceptor (acceptor.c). The lookup itself is in peerfind.c.

#define _GNU_SOURCE
#define NAPI_VERSION 8
#include <node_api.h>

#include "acceptor.h"
#include "sharedfile.h"
#include "peerfind.h"
#include "peerservice.h"
#include "splicer.h"
#include "leafcontext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// One finder per Node environment (the main thread and each worker have
// their own), kept between lookups and closed with the environment.
typedef struct {
  PeerFinder finder;
} Instance;

static void instance_free(napi_env env, void *data, void *hint) {
  Instance *in = data;
  peer_finder_close(&in->finder);
  free(in);
}

static Instance *instance_of(napi_env env) {
  void *data = NULL;
  napi_get_instance_data(env, &data);
  return data;
}

static napi_value throw_error(napi_env env, const char *what, int err) {
  char text[160];
  snprintf(text, sizeof text, "%s: %s", what, strerror(err));
  napi_throw_error(env, NULL, text);
  return NULL;
}

static napi_value undefined_value(napi_env env) {
  napi_value v;
  napi_get_undefined(env, &v);
  return v;
}

static napi_value make_number(napi_env env, double n) {
  napi_value v;
  napi_create_double(env, n, &v);
  return v;
}

static napi_value socket_owner(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  PeerAddressPair pair;
  if (argc < 4 || peer_address_pair(env, argv, &pair) != 0) {
    napi_throw_type_error(env, NULL, "socketOwner(localAddress, localPort, remoteAddress, remotePort): addresses of one family are needed");
    return NULL;
  }
  uint64_t inode = 0;
  uint32_t uid = 0;
  int state = 0;
  int r = peer_socket_owner(&instance_of(env)->finder, pair.family, pair.local, pair.local_port, pair.remote,
                            pair.remote_port, &inode, &uid, &state);
  if (r < 0) return throw_error(env, "sock_diag lookup", -r);
  if (r == 0) return undefined_value(env);
  napi_value out;
  napi_create_object(env, &out);
  napi_set_named_property(env, out, "inode", make_number(env, (double)inode));
  napi_set_named_property(env, out, "uid", make_number(env, uid));
  napi_set_named_property(env, out, "state", make_number(env, state));
  return out;
}

static napi_value process_owning(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  int64_t inode, uid, skip = -1;
  bool is_array = false;
  if (argc < 3 || napi_get_value_int64(env, argv[0], &inode) != napi_ok ||
      napi_get_value_int64(env, argv[1], &uid) != napi_ok || napi_is_array(env, argv[2], &is_array) != napi_ok ||
      !is_array || (argc >= 4 && napi_get_value_int64(env, argv[3], &skip) != napi_ok)) {
    napi_throw_type_error(env, NULL, "processOwning(inode, uid, firstPids, skipPid)");
    return NULL;
  }
  if (inode <= 0) return undefined_value(env);
  Instance *in = instance_of(env);

  uint32_t first_count = 0;
  napi_get_array_length(env, argv[2], &first_count);
  if (first_count > 64) first_count = 64;
  long first[64];
  for (uint32_t i = 0; i < first_count; i++) {
    napi_value item;
    int64_t pid = -1;
    first[i] = -1;
    if (napi_get_element(env, argv[2], i, &item) == napi_ok && napi_get_value_int64(env, item, &pid) == napi_ok &&
        pid > 0) {
      first[i] = (long)pid;
    }
  }
  PeerWanted wanted = {(uint64_t)inode, (uint32_t)uid, 0, -1};
  int r = peer_find_processes(&in->finder, &wanted, 1, first, first_count, (long)skip);
  if (r < 0) return throw_error(env, "/proc", -r);
  char exe[4096];
  if (wanted.pid <= 0 || peer_executable(&in->finder, wanted.pid, exe, sizeof exe) < 0) return undefined_value(env);
  napi_value out, exe_value;
  napi_create_object(env, &out);
  napi_set_named_property(env, out, "pid", make_number(env, (double)wanted.pid));
  napi_create_string_utf8(env, exe, NAPI_AUTO_LENGTH, &exe_value);
  napi_set_named_property(env, out, "exe", exe_value);
  return out;
}

NAPI_MODULE_INIT() {
  Instance *in = calloc(1, sizeof *in);
  if (!in) return NULL;
  peer_finder_init(&in->finder);
  if (napi_set_instance_data(env, in, instance_free, NULL) != napi_ok) {
    free(in);
    return NULL;
  }
  napi_property_descriptor props[] = {
      {"socketOwner", NULL, socket_owner, NULL, NULL, NULL, napi_enumerable, NULL},
      {"processOwning", NULL, process_owning, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
  acceptor_register(env, exports);
  peer_service_register(env, exports);
  splicer_register(env, exports);
  leaf_context_register(env, exports);
  shared_file_register(env, exports);
  return exports;
}
