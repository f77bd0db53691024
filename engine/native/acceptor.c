// Accepting on a listening socket that several helper processes share, with
// one process woken per new connection. Every process that polls a shared
// listening socket is woken for each connection and all but one find nothing
// to accept; with four helpers those wake-ups cost more than the connection.
//
// The kernel wakes a single waiter when the socket is registered with
// EPOLLEXCLUSIVE in an epoll set that a thread waits on directly (through a
// nested epoll set the flag has no effect). So the socket goes into the event
// loop's own epoll set, exclusively, labelled with a descriptor the loop
// watches for us: an eventfd nothing writes to. The loop then reports a new
// connection as that eventfd being readable, and this module accepts. A
// process that is busy is not waiting, and the kernel wakes one that is.
//
//   exclusiveAcceptor(fd, onSockets) -> { close(), wakeups(), noDelay }
//     fd: a listening socket; the acceptor keeps a duplicate of its own.
//     onSockets(fds, peers, local): called on the event loop with the
//       descriptors of the connections accepted (non-blocking,
//       close-on-exec), which are the caller's to wrap or close; peers holds
//       each one's client address and port ([address, port, address, port,
//       ...], as accept() gave them) and local the listening address and
//       port ([address, port], or undefined for a wildcard address). A
//       caller that needs a connection's two ends asks no more of the kernel.
//     wakeups(): how many times this process was woken to accept.
//     noDelay: true when the listening socket has TCP_NODELAY set, which
//       the connections it accepts inherit (no call per connection).
//   Throws when the kernel refuses (the caller listens the usual way).
//
//   duplicateListener(fd) -> fd
//     A close-on-exec duplicate of the listening socket fd, which the caller
//     owns. The primary keeps one after it stops accepting, to listen on the
//     same socket again (a helper started later is handed it from there).
//     Throws when fd is not a listening socket.

#define _GNU_SOURCE
#include "acceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

// Connections taken per wake-up: the rest wait for the next turn of the
// event loop, so one burst cannot hold the loop.
enum { ACCEPT_BATCH = 64 };
// Out of descriptors: the socket stays readable, so waiting on it would spin.
// It is left out of the set this long and tried again.
enum { PAUSE_MS = 100 };

typedef struct {
  napi_env env;
  uv_loop_t *loop;
  uv_poll_t poll;
  uv_timer_t pause;
  int label_fd;   // the eventfd the loop watches; events carry its number
  int listen_fd;  // our duplicate of the shared socket
  int in_set;
  double wakeups;
  napi_ref callback;
  napi_async_context context;
  int open_handles;
  int closing;
  // The listening address, when it is one address (not a wildcard).
  char local_address[INET6_ADDRSTRLEN];
  int local_port;
} Acceptor;

typedef struct {
  char address[INET6_ADDRSTRLEN];
  int port;
} Peer;

// The address and port of a socket address; an empty address for other
// families.
static void peer_of(const struct sockaddr_storage *ss, Peer *out) {
  out->address[0] = '\0';
  out->port = 0;
  if (ss->ss_family == AF_INET) {
    const struct sockaddr_in *in = (const struct sockaddr_in *)ss;
    inet_ntop(AF_INET, &in->sin_addr, out->address, sizeof out->address);
    out->port = ntohs(in->sin_port);
  } else if (ss->ss_family == AF_INET6) {
    const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)ss;
    inet_ntop(AF_INET6, &in6->sin6_addr, out->address, sizeof out->address);
    out->port = ntohs(in6->sin6_port);
  }
}

static void find_local(Acceptor *a) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  Peer local;
  a->local_address[0] = '\0';
  if (getsockname(a->listen_fd, (struct sockaddr *)&ss, &len) != 0) return;
  if (ss.ss_family == AF_INET && ((struct sockaddr_in *)&ss)->sin_addr.s_addr == htonl(INADDR_ANY)) return;
  if (ss.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&((struct sockaddr_in6 *)&ss)->sin6_addr)) return;
  peer_of(&ss, &local);
  memcpy(a->local_address, local.address, sizeof a->local_address);
  a->local_port = local.port;
}

static int add_to_set(Acceptor *a) {
  struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = a->label_fd}};
  if (epoll_ctl(uv_backend_fd(a->loop), EPOLL_CTL_ADD, a->listen_fd, &ev) != 0) return -1;
  a->in_set = 1;
  return 0;
}

// Must come before the label stops being watched: the loop would otherwise
// get events it cannot place, for ever.
static void remove_from_set(Acceptor *a) {
  if (!a->in_set) return;
  epoll_ctl(uv_backend_fd(a->loop), EPOLL_CTL_DEL, a->listen_fd, NULL);
  a->in_set = 0;
}

// The struct itself stays: the functions handed to JavaScript point at it
// (one per helper, for the helper's life).
static void release(Acceptor *a) {
  if (a->label_fd >= 0) close(a->label_fd);
  if (a->listen_fd >= 0) close(a->listen_fd);
  a->label_fd = a->listen_fd = -1;
  if (a->callback) napi_delete_reference(a->env, a->callback);
  if (a->context) napi_async_destroy(a->env, a->context);
  a->callback = NULL;
  a->context = NULL;
}

static void handle_closed(uv_handle_t *h) {
  Acceptor *a = h->data;
  if (--a->open_handles == 0) release(a);
}

static void resume(uv_timer_t *t) {
  Acceptor *a = t->data;
  if (!a->closing && add_to_set(a) != 0) uv_timer_start(&a->pause, resume, PAUSE_MS, 0);
}

static napi_value peer_address(napi_env env, const char *address) {
  napi_value v;
  if (address[0]) napi_create_string_utf8(env, address, NAPI_AUTO_LENGTH, &v);
  else napi_get_undefined(env, &v);
  return v;
}

static void deliver(Acceptor *a, const int *fds, const Peer *peers, int n) {
  napi_env env = a->env;
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) goto unused;
  napi_value cb, argv[3], global;
  if (napi_get_reference_value(env, a->callback, &cb) != napi_ok || cb == NULL ||
      napi_create_array_with_length(env, (size_t)n, &argv[0]) != napi_ok ||
      napi_create_array_with_length(env, 2 * (size_t)n, &argv[1]) != napi_ok || napi_get_global(env, &global) != napi_ok) {
    napi_close_handle_scope(env, scope);
    goto unused;
  }
  for (int i = 0; i < n; i++) {
    napi_value v;
    napi_create_int32(env, fds[i], &v);
    napi_set_element(env, argv[0], (uint32_t)i, v);
    napi_set_element(env, argv[1], 2 * (uint32_t)i, peer_address(env, peers[i].address));
    napi_create_int32(env, peers[i].port, &v);
    napi_set_element(env, argv[1], 2 * (uint32_t)i + 1, v);
  }
  if (a->local_address[0]) {
    napi_value port;
    napi_create_array_with_length(env, 2, &argv[2]);
    napi_set_element(env, argv[2], 0, peer_address(env, a->local_address));
    napi_create_int32(env, a->local_port, &port);
    napi_set_element(env, argv[2], 1, port);
  } else {
    napi_get_undefined(env, &argv[2]);
  }
  // From here the descriptors are the callback's, whatever it does.
  napi_value result;
  if (napi_make_callback(env, a->context, global, cb, 3, argv, &result) == napi_pending_exception) {
    napi_value err;
    napi_get_and_clear_last_exception(env, &err);
    napi_fatal_exception(env, err);
  }
  napi_close_handle_scope(env, scope);
  return;
unused:
  for (int i = 0; i < n; i++) close(fds[i]);
}

static void on_ready(uv_poll_t *p, int status, int events) {
  (void)events;
  Acceptor *a = p->data;
  if (a->closing || status < 0) return;
  a->wakeups += 1;
  int fds[ACCEPT_BATCH];
  Peer peers[ACCEPT_BATCH];
  int n = 0;
  int starved = 0;
  while (n < ACCEPT_BATCH) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(a->listen_fd, (struct sockaddr *)&ss, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer_of(&ss, &peers[n]);
      fds[n++] = fd;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    starved = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    break;
  }
  if (starved && n == 0) {
    remove_from_set(a);
    uv_timer_start(&a->pause, resume, PAUSE_MS, 0);
  }
  if (n > 0) deliver(a, fds, peers, n);
}

static Acceptor *acceptor_of(napi_env env, napi_callback_info info) {
  void *data = NULL;
  napi_get_cb_info(env, info, NULL, NULL, NULL, &data);
  return data;
}

static napi_value close_acceptor(napi_env env, napi_callback_info info) {
  Acceptor *a = acceptor_of(env, info);
  napi_value undef;
  napi_get_undefined(env, &undef);
  if (!a || a->closing) return undef;
  a->closing = 1;
  remove_from_set(a);
  uv_poll_stop(&a->poll);
  uv_timer_stop(&a->pause);
  uv_close((uv_handle_t *)&a->poll, handle_closed);
  uv_close((uv_handle_t *)&a->pause, handle_closed);
  return undef;
}

static napi_value acceptor_wakeups(napi_env env, napi_callback_info info) {
  Acceptor *a = acceptor_of(env, info);
  napi_value v;
  napi_create_double(env, a ? a->wakeups : 0, &v);
  return v;
}

static napi_value fail(napi_env env, Acceptor *a, const char *what) {
  char text[160];
  snprintf(text, sizeof text, "%s: %s", what, strerror(errno));
  if (a) {
    release(a);
    free(a);
  }
  napi_throw_error(env, NULL, text);
  return NULL;
}

static napi_value exclusive_acceptor(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  int32_t fd = -1;
  napi_valuetype cb_type = napi_undefined;
  if (argc < 2 || napi_get_value_int32(env, argv[0], &fd) != napi_ok || fd < 0 ||
      napi_typeof(env, argv[1], &cb_type) != napi_ok || cb_type != napi_function) {
    napi_throw_type_error(env, NULL, "exclusiveAcceptor(fd, onSockets)");
    return NULL;
  }
  uv_loop_t *loop = NULL;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop || uv_backend_fd(loop) < 0) {
    napi_throw_error(env, NULL, "exclusiveAcceptor: no event loop to join");
    return NULL;
  }
  Acceptor *a = calloc(1, sizeof *a);
  if (!a) return fail(env, NULL, "exclusiveAcceptor");
  a->env = env;
  a->loop = loop;
  a->label_fd = -1;
  a->listen_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (a->listen_fd < 0) return fail(env, a, "exclusiveAcceptor: dup");
  a->label_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (a->label_fd < 0) return fail(env, a, "exclusiveAcceptor: eventfd");
  find_local(a);
  int one = 1;
  int no_delay = setsockopt(a->listen_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  napi_value name;
  napi_create_string_utf8(env, "ovelix.acceptor", NAPI_AUTO_LENGTH, &name);
  if (napi_create_reference(env, argv[1], 1, &a->callback) != napi_ok ||
      napi_async_init(env, NULL, name, &a->context) != napi_ok) {
    errno = ENOMEM;
    return fail(env, a, "exclusiveAcceptor");
  }
  if (add_to_set(a) != 0) return fail(env, a, "exclusiveAcceptor: epoll_ctl");
  if (uv_poll_init(loop, &a->poll, a->label_fd) != 0) {
    remove_from_set(a);
    errno = EINVAL;
    return fail(env, a, "exclusiveAcceptor: poll");
  }
  a->poll.data = a;
  uv_timer_init(loop, &a->pause);
  a->pause.data = a;
  a->open_handles = 2;
  // The pause alone does not hold the helper open; the poll does, as a
  // listening server would.
  uv_unref((uv_handle_t *)&a->pause);
  uv_poll_start(&a->poll, UV_READABLE, on_ready);

  napi_value out, fn;
  napi_create_object(env, &out);
  napi_create_function(env, "close", NAPI_AUTO_LENGTH, close_acceptor, a, &fn);
  napi_set_named_property(env, out, "close", fn);
  napi_create_function(env, "wakeups", NAPI_AUTO_LENGTH, acceptor_wakeups, a, &fn);
  napi_set_named_property(env, out, "wakeups", fn);
  napi_value flag;
  napi_get_boolean(env, no_delay, &flag);
  napi_set_named_property(env, out, "noDelay", flag);
  return out;
}

static napi_value duplicate_listener(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  int32_t fd = -1;
  if (argc < 1 || napi_get_value_int32(env, argv[0], &fd) != napi_ok || fd < 0) {
    napi_throw_type_error(env, NULL, "duplicateListener(fd)");
    return NULL;
  }
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return fail(env, NULL, "duplicateListener");
  if (!listening) {
    napi_throw_error(env, NULL, "duplicateListener: not a listening socket");
    return NULL;
  }
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(env, NULL, "duplicateListener: dup");
  napi_value out;
  napi_create_int32(env, copy, &out);
  return out;
}

void acceptor_register(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"exclusiveAcceptor", NULL, exclusive_acceptor, NULL, NULL, NULL, napi_enumerable, NULL},
      {"duplicateListener", NULL, duplicate_listener, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
}
