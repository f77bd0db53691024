// Peer lookups off the event loop. Finding the process that holds a socket
// reads descriptor links, a few microseconds each: a miss on a browser's
// hundreds of descriptors costs a millisecond, and a burst of new
// connections many, all of which held every other connection of the
// process up while they ran on the event loop. Here one thread per
// environment does them; the loop only queues a lookup and later takes the
// answer. Lookups queued while the thread is busy are done together in its
// next pass, which reads each process's descriptors once for all of them,
// so the busier the proxy, the less each lookup costs.
//
//   peerService(skipPid, onResults) -> { lookup(id, localAddress, localPort,
//                                               remoteAddress, remotePort),
//                                        quick(localAddress, localPort,
//                                              remoteAddress, remotePort,
//                                              [pid, fd, ...]),
//                                        close() }
//     lookup: queues one lookup for the client's socket (its local end and
//       the end it connected to); throws a TypeError for bad arguments.
//     onResults(list): called on the event loop with [id, result, pid, fd,
//       id, result, pid, fd, ...]: result is the executable of the process
//       holding the socket (pid, at its descriptor fd), undefined when there
//       is no such socket or process, or a negative errno when the kernel or
//       /proc could not be asked.
//     quick: in place, the executable of the process holding the client's
//       socket when it is one of the processes named (up to four pairs): at
//       the descriptor named (a program making one connection after another
//       keeps giving them descriptors its last ones had), else among that
//       process's descriptors, as long as QUICK_LINKS link reads in all find
//       it (a program with few descriptors open); null when the kernel
//       knows no such connection (nobody holds it any more); else undefined,
//       for the thread to find. Such a connection needs no trip to the
//       thread and back, which costs several times the reads.
//     The processes that held the last sockets found are read first;
//     skipPid (the caller's own) is never taken.
//   Throws when the thread cannot be started.

#define _GNU_SOURCE
#include "peerservice.h"

#include "peerfind.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

// RECENT_PEERS: processes read first, those that held the last sockets
// found; QUICK_CANDIDATES: the pairs quick() reads at the most;
// QUICK_LINKS: the descriptor links it reads at the most (a few
// microseconds each: a miss costs about what the trip to the thread does).
enum { RECENT_PEERS = 8, EXE_MAX = 4096, QUICK_CANDIDATES = 4, QUICK_LINKS = 48 };

typedef struct Query {
  struct Query *next;
  double id;
  PeerAddressPair pair;
  int status;  // 1 found, 0 none, -errno
  char *exe;
  long pid;
  int fd;
} Query;

typedef struct {
  napi_env env;
  uv_async_t done_signal;
  pthread_t thread;
  pthread_mutex_t lock;
  pthread_cond_t wake;
  Query *pending, *pending_tail;
  Query *done, *done_tail;
  int stopping;
  int closed;
  napi_ref callback;
  napi_async_context context;
  napi_async_cleanup_hook_handle cleanup;
  long skip;
  // The event loop's, for quick().
  PeerFinder quick_finder;
  // The thread's alone.
  PeerFinder finder;
  long recent[RECENT_PEERS];
  size_t recent_count;
} Service;

int peer_address_pair(napi_env env, const napi_value argv[4], PeerAddressPair *pair) {
  char local[64], remote[64];
  size_t len = 0;
  int64_t local_port, remote_port;
  if (napi_get_value_string_utf8(env, argv[0], local, sizeof local, &len) != napi_ok || len + 1 >= sizeof local ||
      napi_get_value_int64(env, argv[1], &local_port) != napi_ok ||
      napi_get_value_string_utf8(env, argv[2], remote, sizeof remote, &len) != napi_ok || len + 1 >= sizeof remote ||
      napi_get_value_int64(env, argv[3], &remote_port) != napi_ok) {
    return -1;
  }
  if (local_port < 1 || local_port > 65535 || remote_port < 1 || remote_port > 65535) return -1;
  pair->local_port = (uint16_t)local_port;
  pair->remote_port = (uint16_t)remote_port;
  pair->family = peer_parse_address(local, pair->local);
  if (pair->family == 0 || peer_parse_address(remote, pair->remote) != pair->family) return -1;
  return 0;
}

static void free_queries(Query *q) {
  while (q) {
    Query *next = q->next;
    free(q->exe);
    free(q);
    q = next;
  }
}

static void remember_peer(Service *s, long pid) {
  size_t at = 0;
  while (at < s->recent_count && s->recent[at] != pid) at++;
  if (at == s->recent_count && s->recent_count < RECENT_PEERS) s->recent_count++;
  if (at == RECENT_PEERS) at = RECENT_PEERS - 1;
  memmove(&s->recent[1], &s->recent[0], at * sizeof s->recent[0]);
  s->recent[0] = pid;
}

// One pass over every query taken: each socket asked for, then every
// holder sought at once.
static void resolve(Service *s, Query *batch) {
  size_t n = 0;
  for (Query *q = batch; q; q = q->next) n++;
  PeerWanted *wanted = calloc(n, sizeof *wanted);
  Query **of = calloc(n, sizeof *of);
  if (!wanted || !of) {
    free(wanted);
    free(of);
    for (Query *q = batch; q; q = q->next) q->status = -ENOMEM;
    return;
  }
  size_t k = 0;
  for (Query *q = batch; q; q = q->next) {
    uint64_t inode = 0;
    uint32_t uid = 0;
    int state = 0;
    const PeerAddressPair *p = &q->pair;
    q->status = peer_socket_owner(&s->finder, p->family, p->local, p->local_port, p->remote, p->remote_port, &inode,
                                  &uid, &state);
    // A closed socket's inode is 0: nobody holds it any more.
    if (q->status == 1 && inode == 0) q->status = 0;
    if (q->status == 1) {
      wanted[k] = (PeerWanted){inode, uid, 0, -1};
      of[k++] = q;
    }
  }
  int r = k ? peer_find_processes(&s->finder, wanted, k, s->recent, s->recent_count, s->skip) : 0;
  for (size_t i = 0; i < k; i++) {
    Query *q = of[i];
    if (r < 0) {
      q->status = r;
      continue;
    }
    q->status = 0;
    if (wanted[i].pid <= 0) continue;
    // Sockets of one process share its executable.
    for (size_t j = 0; j < i && !q->exe; j++) {
      if (wanted[j].pid == wanted[i].pid && of[j]->exe) q->exe = strdup(of[j]->exe);
    }
    if (!q->exe) {
      char exe[EXE_MAX];
      if (peer_executable(&s->finder, wanted[i].pid, exe, sizeof exe) >= 0) q->exe = strdup(exe);
    }
    if (q->exe) {
      q->status = 1;
      q->pid = wanted[i].pid;
      q->fd = wanted[i].fd;
      remember_peer(s, wanted[i].pid);
    }
  }
  free(wanted);
  free(of);
}

static void *run(void *arg) {
  Service *s = arg;
  pthread_mutex_lock(&s->lock);
  for (;;) {
    while (!s->pending && !s->stopping) pthread_cond_wait(&s->wake, &s->lock);
    if (s->stopping) break;
    Query *batch = s->pending;
    s->pending = s->pending_tail = NULL;
    pthread_mutex_unlock(&s->lock);

    resolve(s, batch);
    Query *last = batch;
    while (last->next) last = last->next;

    pthread_mutex_lock(&s->lock);
    if (s->done_tail) s->done_tail->next = batch;
    else s->done = batch;
    s->done_tail = last;
    if (!s->stopping) uv_async_send(&s->done_signal);
  }
  pthread_mutex_unlock(&s->lock);
  return NULL;
}

// On the event loop: every answer ready, in one call.
static void deliver(uv_async_t *handle) {
  Service *s = handle->data;
  pthread_mutex_lock(&s->lock);
  Query *list = s->done;
  s->done = s->done_tail = NULL;
  pthread_mutex_unlock(&s->lock);
  if (!list || s->closed) {
    free_queries(list);
    return;
  }
  napi_env env = s->env;
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) {
    free_queries(list);
    return;
  }
  size_t n = 0;
  for (Query *q = list; q; q = q->next) n++;
  napi_value results, cb, global;
  if (napi_create_array_with_length(env, 4 * n, &results) == napi_ok &&
      napi_get_reference_value(env, s->callback, &cb) == napi_ok && cb != NULL &&
      napi_get_global(env, &global) == napi_ok) {
    uint32_t i = 0;
    for (Query *q = list; q; q = q->next) {
      napi_value id, result, pid, fd;
      napi_create_double(env, q->id, &id);
      if (q->status == 1) napi_create_string_utf8(env, q->exe, NAPI_AUTO_LENGTH, &result);
      else if (q->status < 0) napi_create_int32(env, q->status, &result);
      else napi_get_undefined(env, &result);
      napi_create_double(env, q->status == 1 ? (double)q->pid : 0, &pid);
      napi_create_int32(env, q->status == 1 ? q->fd : -1, &fd);
      napi_set_element(env, results, i++, id);
      napi_set_element(env, results, i++, result);
      napi_set_element(env, results, i++, pid);
      napi_set_element(env, results, i++, fd);
    }
    napi_value ignored;
    if (napi_make_callback(env, s->context, global, cb, 1, &results, &ignored) == napi_pending_exception) {
      napi_value err;
      napi_get_and_clear_last_exception(env, &err);
      napi_fatal_exception(env, err);
    }
  }
  napi_close_handle_scope(env, scope);
  free_queries(list);
}

static Service *service_of(napi_env env, napi_callback_info info, size_t *argc, napi_value *argv) {
  void *data = NULL;
  napi_get_cb_info(env, info, argc, argv, NULL, &data);
  return data;
}

static napi_value lookup(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  napi_value argv[5];
  Service *s = service_of(env, info, &argc, argv);
  double id;
  PeerAddressPair pair;
  if (argc < 5 || napi_get_value_double(env, argv[0], &id) != napi_ok || peer_address_pair(env, argv + 1, &pair) != 0) {
    napi_throw_type_error(env, NULL, "lookup(id, localAddress, localPort, remoteAddress, remotePort)");
    return NULL;
  }
  if (!s || s->closed) {
    napi_throw_error(env, NULL, "lookup: the service is closed");
    return NULL;
  }
  Query *q = calloc(1, sizeof *q);
  if (!q) {
    napi_throw_error(env, NULL, "lookup: out of memory");
    return NULL;
  }
  q->id = id;
  q->pair = pair;
  pthread_mutex_lock(&s->lock);
  if (s->pending_tail) s->pending_tail->next = q;
  else s->pending = q;
  s->pending_tail = q;
  pthread_cond_signal(&s->wake);
  pthread_mutex_unlock(&s->lock);
  return NULL;
}

// The struct itself stays: the functions handed to JavaScript point at it
// (one service per process, for the process's life).
static napi_value quick(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  napi_value argv[5];
  Service *s = service_of(env, info, &argc, argv);
  PeerAddressPair pair;
  bool is_array = false;
  uint32_t length = 0;
  if (argc < 5 || peer_address_pair(env, argv, &pair) != 0 || napi_is_array(env, argv[4], &is_array) != napi_ok ||
      !is_array || napi_get_array_length(env, argv[4], &length) != napi_ok || length % 2 != 0) {
    napi_throw_type_error(env, NULL, "quick(localAddress, localPort, remoteAddress, remotePort, [pid, fd, ...])");
    return NULL;
  }
  napi_value none;
  napi_get_undefined(env, &none);
  if (!s || s->closed || length == 0) return none;
  uint64_t inode = 0;
  uint32_t uid = 0;
  int state = 0;
  int status = peer_socket_owner(&s->quick_finder, pair.family, pair.local, pair.local_port, pair.remote,
                                 pair.remote_port, &inode, &uid, &state);
  // A closed socket's inode is 0: nobody holds it any more, as the thread
  // would find too.
  if (status == 0 || (status == 1 && inode == 0)) {
    napi_value nobody;
    napi_get_null(env, &nobody);
    return nobody;
  }
  if (status != 1) return none;
  long pids[QUICK_CANDIDATES];
  int fds[QUICK_CANDIDATES];
  size_t n = 0;
  for (uint32_t i = 0; i + 1 < length && n < QUICK_CANDIDATES; i += 2) {
    napi_value v;
    int64_t pid = -1, fd = -1;
    if (napi_get_element(env, argv[4], i, &v) != napi_ok || napi_get_value_int64(env, v, &pid) != napi_ok ||
        napi_get_element(env, argv[4], i + 1, &v) != napi_ok || napi_get_value_int64(env, v, &fd) != napi_ok) {
      continue;
    }
    if (pid <= 0 || pid == s->skip || fd < 0 || fd > INT32_MAX) continue;
    pids[n] = (long)pid;
    fds[n++] = (int)fd;
  }
  long holder = -1;
  int budget = QUICK_LINKS;
  for (size_t i = 0; i < n && holder < 0 && budget > 0; i++) {
    budget--;
    if (peer_holds(&s->quick_finder, pids[i], fds[i], inode)) holder = pids[i];
  }
  for (size_t i = 0; i < n && holder < 0 && budget > 0; i++) {
    int seen = 0;
    for (size_t j = 0; j < i && !seen; j++) seen = pids[j] == pids[i];
    if (!seen && peer_scan_process(&s->quick_finder, pids[i], inode, &budget) >= 0) holder = pids[i];
  }
  if (holder < 0) return none;
  char exe[EXE_MAX];
  if (peer_executable(&s->quick_finder, holder, exe, sizeof exe) < 0) return none;
  napi_value out;
  napi_create_string_utf8(env, exe, NAPI_AUTO_LENGTH, &out);
  return out;
}

static void on_closed(uv_handle_t *handle) {
  Service *s = handle->data;
  free_queries(s->pending);
  free_queries(s->done);
  s->pending = s->pending_tail = s->done = s->done_tail = NULL;
  peer_finder_close(&s->finder);
  peer_finder_close(&s->quick_finder);
  if (s->cleanup) napi_remove_async_cleanup_hook(s->cleanup);
  s->cleanup = NULL;
}

// Lets go of the callback and closes the answer signal (the rest goes once
// it is closed). The thread is not running.
static void release_js(Service *s) {
  s->closed = 1;
  if (s->callback) napi_delete_reference(s->env, s->callback);
  if (s->context) napi_async_destroy(s->env, s->context);
  s->callback = NULL;
  s->context = NULL;
  uv_close((uv_handle_t *)&s->done_signal, on_closed);
}

// Ends the thread (a pass under way finishes first) and lets the answers
// not yet delivered go.
static void stop(Service *s) {
  if (s->closed) return;
  s->closed = 1;
  pthread_mutex_lock(&s->lock);
  s->stopping = 1;
  pthread_cond_signal(&s->wake);
  pthread_mutex_unlock(&s->lock);
  pthread_join(s->thread, NULL);
  release_js(s);
}

static napi_value close_service(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  Service *s = service_of(env, info, &argc, NULL);
  if (s) stop(s);
  return NULL;
}

static void at_exit(napi_async_cleanup_hook_handle handle, void *arg) {
  Service *s = arg;
  if (s->closed) return;
  stop(s);
}

static napi_value peer_service(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  int64_t skip = -1;
  napi_valuetype cb_type = napi_undefined;
  if (argc < 2 || napi_get_value_int64(env, argv[0], &skip) != napi_ok ||
      napi_typeof(env, argv[1], &cb_type) != napi_ok || cb_type != napi_function) {
    napi_throw_type_error(env, NULL, "peerService(skipPid, onResults)");
    return NULL;
  }
  uv_loop_t *loop = NULL;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) {
    napi_throw_error(env, NULL, "peerService: no event loop");
    return NULL;
  }
  Service *s = calloc(1, sizeof *s);
  if (!s) {
    napi_throw_error(env, NULL, "peerService: out of memory");
    return NULL;
  }
  s->env = env;
  s->skip = (long)skip;
  peer_finder_init(&s->finder);
  peer_finder_init(&s->quick_finder);
  pthread_mutex_init(&s->lock, NULL);
  pthread_cond_init(&s->wake, NULL);
  napi_value name;
  napi_create_string_utf8(env, "ovelix.peerService", NAPI_AUTO_LENGTH, &name);
  if (napi_create_reference(env, argv[1], 1, &s->callback) != napi_ok ||
      napi_async_init(env, NULL, name, &s->context) != napi_ok || uv_async_init(loop, &s->done_signal, deliver) != 0) {
    if (s->callback) napi_delete_reference(env, s->callback);
    if (s->context) napi_async_destroy(env, s->context);
    pthread_mutex_destroy(&s->lock);
    pthread_cond_destroy(&s->wake);
    free(s);
    napi_throw_error(env, NULL, "peerService: could not set up");
    return NULL;
  }
  s->done_signal.data = s;
  // Answers to come do not hold the process open; its connections do.
  uv_unref((uv_handle_t *)&s->done_signal);
  int err = pthread_create(&s->thread, NULL, run, s);
  if (err != 0) {
    release_js(s);
    char text[160];
    snprintf(text, sizeof text, "peerService: %s", strerror(err));
    napi_throw_error(env, NULL, text);
    return NULL;
  }
  napi_add_async_cleanup_hook(env, at_exit, s, &s->cleanup);

  napi_value out, fn;
  napi_create_object(env, &out);
  napi_create_function(env, "lookup", NAPI_AUTO_LENGTH, lookup, s, &fn);
  napi_set_named_property(env, out, "lookup", fn);
  napi_create_function(env, "quick", NAPI_AUTO_LENGTH, quick, s, &fn);
  napi_set_named_property(env, out, "quick", fn);
  napi_create_function(env, "close", NAPI_AUTO_LENGTH, close_service, s, &fn);
  napi_set_named_property(env, out, "close", fn);
  return out;
}

void peer_service_register(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"peerService", NULL, peer_service, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
}
