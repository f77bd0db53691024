// Undecrypted tunnels carried by a native thread. Each direction of a tunnel
// is read from its source socket into the thread's buffer and written on to
// the other socket at once, so the bytes pass neither through JavaScript nor
// through the event loop, and one wakeup moves as much as both sockets
// allow. Back-pressure stays with the sockets: what the other socket does not
// take yet is kept for the direction, which reads again only once that is
// written. One thread per environment carries every tunnel handed to it
// (edge-triggered epoll).
//
// The bytes are copied, not spliced through a pipe: measured side by side on
// a loaded machine, kernel splicing (socket -> pipe -> socket) moved a 1 GiB
// transfer at about 0.5 of a direct copy, copying at about 0.6: the pages a
// splice passes on cost the receiving end (and each page's count, touched
// from three threads) more than the relay's own copy saves.
//
//   spliceRelay(onEnded) -> { start(id, fdA, fdB, toB, toA), cancel(id), close() }
//     start: carries the connected stream sockets fdA and fdB (duplicates
//       of them: the caller's descriptors stay the caller's) between each
//       other; toB and toA (Buffers, possibly empty) go out first, ahead of
//       anything relayed: bytes the caller read early or must send first.
//       Each side's end is passed on as a half-close of the other; the
//       tunnel ends once both directions have ended. An error on either
//       side (a reset, a refused write) resets the other: the duplicates are
//       closed with SO_LINGER 0, so the sockets reset when the caller closes
//       its own descriptors. Throws a TypeError for bad arguments, an Error
//       when the descriptors cannot be duplicated.
//     cancel: lets the tunnel go at once (closing the duplicates, nothing
//       more); its end is still reported.
//     onEnded(list): called on the event loop with [id, failed, id, failed,
//       ...] for the tunnels that ended (failed: 1 after an error, else 0).
//     close: ends the thread; tunnels still open are let go.
//   Throws when the thread cannot be started.

#define _GNU_SOURCE
#include "splicer.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

// BUFFER_SIZE: what one read takes at most, about what a fast loopback
// connection holds (a smaller buffer means more calls per byte, a larger
// one helped no more); TURN_BYTES: what one direction moves per wakeup
// before the other tunnels on the thread have their turn.
enum { BUFFER_SIZE = 1 << 20, TURN_BYTES = 8 << 20, EVENTS = 64 };

typedef struct Direction {
  int from, to;
  // Bytes the other socket has not taken yet: first those read before the
  // tunnel was handed over, then what a write left over.
  char *pending;
  size_t pending_len, pending_at;
  int read_ended, done;
} Direction;

struct Tunnel;
typedef struct {
  struct Tunnel *tunnel;
} Side;

typedef struct Tunnel {
  struct Tunnel *next;       // in the incoming, live, retired or ended list
  struct Tunnel *prev;       // in the live list
  struct Tunnel *ready_next; // in the list of those with more to move now
  double id;
  int fd[2];
  Direction dir[2];  // dir[0]: fd[0] -> fd[1]; dir[1]: fd[1] -> fd[0]
  Side side[2];
  int ready;
  int finished;
  int failed;
} Tunnel;

typedef struct {
  napi_env env;
  uv_async_t ended_signal;
  pthread_t thread;
  pthread_mutex_t lock;
  int epoll_fd, wake_fd;
  // Shared with the thread, under lock.
  Tunnel *incoming;
  double *cancels;
  size_t cancel_count, cancel_room;
  Tunnel *ended, *ended_tail;
  int stopping;
  // The thread's alone.
  char *buffer;
  Tunnel *live;
  Tunnel *ready;
  // Ended during the current batch of events, which may still name them.
  Tunnel *retired;
  // The event loop's.
  int closed;
  napi_ref callback;
  napi_async_context context;
  napi_async_cleanup_hook_handle cleanup;
} Relay;

static void free_tunnel(Tunnel *t) {
  for (int i = 0; i < 2; i++) {
    free(t->dir[i].pending);
    if (t->fd[i] >= 0) close(t->fd[i]);
  }
  free(t);
}

static void free_list(Tunnel *t) {
  while (t) {
    Tunnel *next = t->next;
    free_tunnel(t);
    t = next;
  }
}

static int would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Moves what one direction can move now. 0: waiting for its sockets (or
// done), 1: more to move after the others' turn, -1: failed.
static int pump(char *buffer, Direction *d) {
  size_t moved = 0;
  while (!d->done) {
    if (moved >= TURN_BYTES) return 1;
    if (d->pending_at < d->pending_len) {
      ssize_t n = send(d->to, d->pending + d->pending_at, d->pending_len - d->pending_at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return would_block(errno) ? 0 : -1;
      }
      d->pending_at += (size_t)n;
      moved += (size_t)n;
      if (d->pending_at == d->pending_len) {
        free(d->pending);
        d->pending = NULL;
        d->pending_len = d->pending_at = 0;
      }
      continue;
    }
    if (d->read_ended) {
      shutdown(d->to, SHUT_WR);
      d->done = 1;
      return 0;
    }
    ssize_t n = recv(d->from, buffer, BUFFER_SIZE, MSG_DONTWAIT);
    if (n == 0) {
      d->read_ended = 1;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return would_block(errno) ? 0 : -1;
    }
    ssize_t written = send(d->to, buffer, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno != EINTR && !would_block(errno)) return -1;
      written = 0;
    }
    moved += (size_t)written;
    if (written < n) {
      // Kept until the other socket has room (EPOLLOUT); nothing more is
      // read meanwhile.
      d->pending_len = (size_t)(n - written);
      d->pending_at = 0;
      d->pending = malloc(d->pending_len);
      if (!d->pending) return -1;
      memcpy(d->pending, buffer + written, d->pending_len);
    }
  }
  return 0;
}

static void unlink_live(Relay *r, Tunnel *t) {
  if (t->prev) t->prev->next = t->next;
  else r->live = t->next;
  if (t->next) t->next->prev = t->prev;
  if (t->ready) {
    for (Tunnel **at = &r->ready; *at; at = &(*at)->ready_next) {
      if (*at == t) {
        *at = t->ready_next;
        break;
      }
    }
  }
  t->next = t->prev = NULL;
  t->ready = 0;
}

// Ends a tunnel: its descriptors go (resetting both sockets after an
// error) and its end is kept for the event loop.
static void finish(Relay *r, Tunnel *t, int failed) {
  unlink_live(r, t);
  t->finished = 1;
  t->failed = failed;
  for (int i = 0; i < 2; i++) {
    if (t->fd[i] < 0) continue;
    epoll_ctl(r->epoll_fd, EPOLL_CTL_DEL, t->fd[i], NULL);
    if (failed) {
      struct linger abortive = {1, 0};
      setsockopt(t->fd[i], SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close(t->fd[i]);
    t->fd[i] = -1;
  }
  for (int i = 0; i < 2; i++) {
    free(t->dir[i].pending);
    t->dir[i].pending = NULL;
  }
  t->next = r->retired;
  r->retired = t;
}

// Hands the tunnels that ended to the event loop.
static void report_ended(Relay *r) {
  if (!r->retired) return;
  Tunnel *first = r->retired, *last = first;
  while (last->next) last = last->next;
  r->retired = NULL;
  pthread_mutex_lock(&r->lock);
  if (r->ended_tail) r->ended_tail->next = first;
  else r->ended = first;
  r->ended_tail = last;
  if (!r->stopping) uv_async_send(&r->ended_signal);
  pthread_mutex_unlock(&r->lock);
}

static void run_tunnel(Relay *r, Tunnel *t) {
  int more = 0;
  for (int i = 0; i < 2; i++) {
    int result = pump(r->buffer, &t->dir[i]);
    if (result < 0) {
      finish(r, t, 1);
      return;
    }
    more |= result;
  }
  if (t->dir[0].done && t->dir[1].done) {
    finish(r, t, 0);
    return;
  }
  if (more && !t->ready) {
    t->ready = 1;
    t->ready_next = r->ready;
    r->ready = t;
  }
}

static void begin_tunnel(Relay *r, Tunnel *t) {
  t->prev = NULL;
  t->next = r->live;
  if (r->live) r->live->prev = t;
  r->live = t;
  for (int i = 0; i < 2; i++) {
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.ptr = &t->side[i]};
    if (epoll_ctl(r->epoll_fd, EPOLL_CTL_ADD, t->fd[i], &ev) != 0) {
      finish(r, t, 1);
      return;
    }
  }
  run_tunnel(r, t);
}

static void *run(void *arg) {
  Relay *r = arg;
  struct epoll_event events[EVENTS];
  for (;;) {
    int n = epoll_wait(r->epoll_fd, events, EVENTS, r->ready ? 0 : -1);
    if (n < 0 && errno != EINTR) break;
    int woken = 0;
    for (int i = 0; i < n; i++) {
      Side *side = events[i].data.ptr;
      if (!side) {
        woken = 1;
        continue;
      }
      // Both sockets of one tunnel may report in one batch: the second
      // may find it ended already (it stays allocated until the batch is
      // done).
      if (!side->tunnel->finished) run_tunnel(r, side->tunnel);
    }
    // Those with more to move have their turn after everyone woken.
    {
      Tunnel *ready = r->ready;
      r->ready = NULL;
      while (ready) {
        Tunnel *next = ready->ready_next;
        ready->ready = 0;
        run_tunnel(r, ready);
        ready = next;
      }
    }
    if (!woken) {
      report_ended(r);
      continue;
    }
    uint64_t count;
    if (read(r->wake_fd, &count, sizeof count) < 0 && errno != EAGAIN) break;
    pthread_mutex_lock(&r->lock);
    int stopping = r->stopping;
    Tunnel *incoming = r->incoming;
    r->incoming = NULL;
    size_t cancel_count = r->cancel_count;
    double *cancels = r->cancels;
    r->cancels = NULL;
    r->cancel_count = r->cancel_room = 0;
    pthread_mutex_unlock(&r->lock);
    if (stopping) {
      free_list(incoming);
      free(cancels);
      free_list(r->retired);
      r->retired = NULL;
      break;
    }
    // Oldest first, as they were handed over.
    Tunnel *ordered = NULL;
    while (incoming) {
      Tunnel *next = incoming->next;
      incoming->next = ordered;
      ordered = incoming;
      incoming = next;
    }
    while (ordered) {
      Tunnel *next = ordered->next;
      begin_tunnel(r, ordered);
      ordered = next;
    }
    for (size_t i = 0; i < cancel_count; i++) {
      Tunnel *t = r->live;
      while (t && t->id != cancels[i]) t = t->next;
      if (t) finish(r, t, 0);
    }
    free(cancels);
    report_ended(r);
  }
  return NULL;
}

// On the event loop: every end so far, in one call.
static void deliver(uv_async_t *handle) {
  Relay *r = handle->data;
  pthread_mutex_lock(&r->lock);
  Tunnel *list = r->ended;
  r->ended = r->ended_tail = NULL;
  pthread_mutex_unlock(&r->lock);
  if (!list) return;
  uint32_t n = 0;
  for (Tunnel *t = list; t; t = t->next) n++;
  napi_env env = r->env;
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) {
    free_list(list);
    return;
  }
  napi_value results, cb, global;
  if (r->callback && napi_create_array_with_length(env, 2 * n, &results) == napi_ok &&
      napi_get_reference_value(env, r->callback, &cb) == napi_ok && cb != NULL && napi_get_global(env, &global) == napi_ok) {
    uint32_t i = 0;
    for (Tunnel *t = list; t; t = t->next) {
      napi_value id, failed;
      napi_create_double(env, t->id, &id);
      napi_create_int32(env, t->failed, &failed);
      napi_set_element(env, results, i++, id);
      napi_set_element(env, results, i++, failed);
    }
    free_list(list);
    napi_value ignored;
    if (napi_make_callback(env, r->context, global, cb, 1, &results, &ignored) == napi_pending_exception) {
      napi_value err;
      napi_get_and_clear_last_exception(env, &err);
      napi_fatal_exception(env, err);
    }
  } else {
    free_list(list);
  }
  napi_close_handle_scope(env, scope);
}

static void wake(Relay *r) {
  uint64_t one = 1;
  ssize_t ignored = write(r->wake_fd, &one, sizeof one);
  (void)ignored;
}

static Relay *relay_of(napi_env env, napi_callback_info info, size_t *argc, napi_value *argv) {
  void *data = NULL;
  napi_get_cb_info(env, info, argc, argv, NULL, &data);
  return data;
}

static int copy_buffer(napi_env env, napi_value value, char **out, size_t *len) {
  bool is_buffer = false;
  void *data = NULL;
  if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer ||
      napi_get_buffer_info(env, value, &data, len) != napi_ok)
    return -1;
  *out = NULL;
  if (*len == 0) return 0;
  *out = malloc(*len);
  if (!*out) return -1;
  memcpy(*out, data, *len);
  return 0;
}

static napi_value start(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  napi_value argv[5];
  Relay *r = relay_of(env, info, &argc, argv);
  double id;
  int32_t fd_a, fd_b;
  if (argc < 5 || napi_get_value_double(env, argv[0], &id) != napi_ok || napi_get_value_int32(env, argv[1], &fd_a) != napi_ok ||
      napi_get_value_int32(env, argv[2], &fd_b) != napi_ok || fd_a < 0 || fd_b < 0 || fd_a == fd_b) {
    napi_throw_type_error(env, NULL, "start(id, fdA, fdB, toB, toA)");
    return NULL;
  }
  if (r->closed) {
    napi_throw_error(env, NULL, "start: the relay is closed");
    return NULL;
  }
  Tunnel *t = calloc(1, sizeof *t);
  if (!t) {
    napi_throw_error(env, NULL, "start: out of memory");
    return NULL;
  }
  t->id = id;
  for (int i = 0; i < 2; i++) {
    t->fd[i] = -1;
    t->side[i].tunnel = t;
  }
  if (copy_buffer(env, argv[3], &t->dir[0].pending, &t->dir[0].pending_len) != 0 ||
      copy_buffer(env, argv[4], &t->dir[1].pending, &t->dir[1].pending_len) != 0) {
    free_tunnel(t);
    napi_throw_type_error(env, NULL, "start(id, fdA, fdB, toB, toA): toB and toA are Buffers");
    return NULL;
  }
  t->fd[0] = fcntl(fd_a, F_DUPFD_CLOEXEC, 0);
  t->fd[1] = t->fd[0] < 0 ? -1 : fcntl(fd_b, F_DUPFD_CLOEXEC, 0);
  int err = errno;
  if (t->fd[1] < 0) {
    free_tunnel(t);
    char text[160];
    snprintf(text, sizeof text, "start: %s", strerror(err));
    napi_throw_error(env, NULL, text);
    return NULL;
  }
  int on = 1;
  for (int i = 0; i < 2; i++) {
    int flags = fcntl(t->fd[i], F_GETFL);
    if (flags >= 0) fcntl(t->fd[i], F_SETFL, flags | O_NONBLOCK);
    setsockopt(t->fd[i], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  t->dir[0].from = t->fd[0];
  t->dir[0].to = t->fd[1];
  t->dir[1].from = t->fd[1];
  t->dir[1].to = t->fd[0];
  pthread_mutex_lock(&r->lock);
  t->next = r->incoming;
  r->incoming = t;
  pthread_mutex_unlock(&r->lock);
  wake(r);
  return NULL;
}

static napi_value cancel(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  Relay *r = relay_of(env, info, &argc, argv);
  double id;
  if (argc < 1 || napi_get_value_double(env, argv[0], &id) != napi_ok) {
    napi_throw_type_error(env, NULL, "cancel(id)");
    return NULL;
  }
  if (r->closed) return NULL;
  pthread_mutex_lock(&r->lock);
  if (r->cancel_count == r->cancel_room) {
    size_t room = r->cancel_room ? 2 * r->cancel_room : 16;
    double *grown = realloc(r->cancels, room * sizeof *grown);
    if (!grown) {
      pthread_mutex_unlock(&r->lock);
      napi_throw_error(env, NULL, "cancel: out of memory");
      return NULL;
    }
    r->cancels = grown;
    r->cancel_room = room;
  }
  r->cancels[r->cancel_count++] = id;
  pthread_mutex_unlock(&r->lock);
  wake(r);
  return NULL;
}

static void on_closed(uv_handle_t *handle) {
  Relay *r = handle->data;
  free_list(r->ended);
  free_list(r->incoming);
  free_list(r->live);
  free(r->cancels);
  close(r->epoll_fd);
  close(r->wake_fd);
  free(r->buffer);
  if (r->cleanup) napi_remove_async_cleanup_hook(r->cleanup);
  pthread_mutex_destroy(&r->lock);
  free(r);
}

static void stop(Relay *r) {
  if (r->closed) return;
  r->closed = 1;
  pthread_mutex_lock(&r->lock);
  r->stopping = 1;
  pthread_mutex_unlock(&r->lock);
  wake(r);
  pthread_join(r->thread, NULL);
  if (r->callback) napi_delete_reference(r->env, r->callback);
  if (r->context) napi_async_destroy(r->env, r->context);
  r->callback = NULL;
  r->context = NULL;
  uv_close((uv_handle_t *)&r->ended_signal, on_closed);
}

static napi_value close_relay(napi_env env, napi_callback_info info) {
  size_t argc = 0;
  Relay *r = relay_of(env, info, &argc, NULL);
  if (r) stop(r);
  return NULL;
}

static void at_exit(napi_async_cleanup_hook_handle handle, void *arg) {
  (void)handle;
  stop(arg);
}

static napi_value splice_relay(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  napi_valuetype cb_type = napi_undefined;
  if (argc < 1 || napi_typeof(env, argv[0], &cb_type) != napi_ok || cb_type != napi_function) {
    napi_throw_type_error(env, NULL, "spliceRelay(onEnded)");
    return NULL;
  }
  uv_loop_t *loop = NULL;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) {
    napi_throw_error(env, NULL, "spliceRelay: no event loop");
    return NULL;
  }
  Relay *r = calloc(1, sizeof *r);
  if (!r) {
    napi_throw_error(env, NULL, "spliceRelay: out of memory");
    return NULL;
  }
  r->env = env;
  r->buffer = malloc(BUFFER_SIZE);
  r->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  r->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  napi_value name;
  napi_create_string_utf8(env, "ovelix.spliceRelay", NAPI_AUTO_LENGTH, &name);
  if (!r->buffer || r->epoll_fd < 0 || r->wake_fd < 0 || epoll_ctl(r->epoll_fd, EPOLL_CTL_ADD, r->wake_fd, &ev) != 0 ||
      napi_create_reference(env, argv[0], 1, &r->callback) != napi_ok ||
      napi_async_init(env, NULL, name, &r->context) != napi_ok || uv_async_init(loop, &r->ended_signal, deliver) != 0) {
    if (r->callback) napi_delete_reference(env, r->callback);
    if (r->context) napi_async_destroy(env, r->context);
    if (r->epoll_fd >= 0) close(r->epoll_fd);
    if (r->wake_fd >= 0) close(r->wake_fd);
    free(r->buffer);
    free(r);
    napi_throw_error(env, NULL, "spliceRelay: could not set up");
    return NULL;
  }
  pthread_mutex_init(&r->lock, NULL);
  r->ended_signal.data = r;
  // The tunnels' own sockets hold the process open, not the relay.
  uv_unref((uv_handle_t *)&r->ended_signal);
  int err = pthread_create(&r->thread, NULL, run, r);
  if (err != 0) {
    r->closed = 1;
    napi_delete_reference(env, r->callback);
    napi_async_destroy(env, r->context);
    r->callback = NULL;
    r->context = NULL;
    uv_close((uv_handle_t *)&r->ended_signal, on_closed);
    char text[160];
    snprintf(text, sizeof text, "spliceRelay: %s", strerror(err));
    napi_throw_error(env, NULL, text);
    return NULL;
  }
  napi_add_async_cleanup_hook(env, at_exit, r, &r->cleanup);

  napi_value out, fn;
  napi_create_object(env, &out);
  napi_create_function(env, "start", NAPI_AUTO_LENGTH, start, r, &fn);
  napi_set_named_property(env, out, "start", fn);
  napi_create_function(env, "cancel", NAPI_AUTO_LENGTH, cancel, r, &fn);
  napi_set_named_property(env, out, "cancel", fn);
  napi_create_function(env, "close", NAPI_AUTO_LENGTH, close_relay, r, &fn);
  napi_set_named_property(env, out, "close", fn);
  return out;
}

void splicer_register(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"spliceRelay", NULL, splice_relay, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
}
