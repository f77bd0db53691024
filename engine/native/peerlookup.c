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
//        the kernel shows non-dumpable processes as root's), newest first.
//
// The addon also holds the proxy helpers' exclusive acceptor (acceptor.c).
//
// The socket is found with one sock_diag request for the exact address pair
// (not a dump), answered by the kernel before sendto() returns; the reply is
// read without waiting.

#define _GNU_SOURCE
#define NAPI_VERSION 8
#include <node_api.h>

#include "acceptor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { TCP_STATE_LISTEN = 10 };

// Descriptor numbers that held a peer's sockets lately. A program's new
// socket gets its lowest free descriptor, most often one a connection it just
// closed had, so these are read before the whole descriptor table (a browser
// holds hundreds).
enum { FD_HINTS = 32 };
typedef struct {
  long pid;
  int fd;
} FdHint;

// One netlink socket per Node environment (the main thread and each worker
// have their own), kept open between lookups and closed with the environment.
typedef struct {
  int diag_fd;
  uint32_t seq;
  int proc_fd;
  FdHint hints[FD_HINTS];
  unsigned next_hint;
} Instance;

static void instance_free(napi_env env, void *data, void *hint) {
  Instance *in = data;
  if (in->diag_fd >= 0) close(in->diag_fd);
  if (in->proc_fd >= 0) close(in->proc_fd);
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

static int diag_socket(Instance *in) {
  if (in->diag_fd >= 0) return in->diag_fd;
  in->diag_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return in->diag_fd;
}

static void drop_diag_socket(Instance *in) {
  if (in->diag_fd >= 0) close(in->diag_fd);
  in->diag_fd = -1;
}

// An address as the kernel keys sockets: IPv4 (also when written as an
// IPv4-mapped IPv6 address) or IPv6. Returns the family, or 0.
static int parse_address(const char *text, uint32_t out[4]) {
  memset(out, 0, 4 * sizeof out[0]);
  struct in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    memcpy(out, &v4, sizeof v4);
    return AF_INET;
  }
  struct in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      memcpy(out, &v6.s6_addr[12], 4);
      return AF_INET;
    }
    memcpy(out, &v6, sizeof v6);
    return AF_INET6;
  }
  return 0;
}

static int get_string(napi_env env, napi_value v, char *buf, size_t size) {
  size_t len = 0;
  if (napi_get_value_string_utf8(env, v, buf, size, &len) != napi_ok) return -1;
  return len + 1 < size ? 0 : -1;
}

static int get_port(napi_env env, napi_value v, uint16_t *port) {
  int64_t n;
  if (napi_get_value_int64(env, v, &n) != napi_ok || n < 1 || n > 65535) return -1;
  *port = (uint16_t)n;
  return 0;
}

static napi_value make_number(napi_env env, double n) {
  napi_value v;
  napi_create_double(env, n, &v);
  return v;
}

// One exact sock_diag lookup. Returns 1 and fills *found, 0 when the kernel
// knows no such socket, or -errno when it could not be asked.
static int diag_lookup(Instance *in, int family, const uint32_t local[4], uint16_t local_port,
                       const uint32_t remote[4], uint16_t remote_port, struct inet_diag_msg *found) {
  int fd = diag_socket(in);
  if (fd < 0) return -errno;

  struct {
    struct nlmsghdr nlh;
    struct inet_diag_req_v2 req;
  } msg;
  memset(&msg, 0, sizeof msg);
  uint32_t seq = ++in->seq;
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = (uint8_t)family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = htons(local_port);
  msg.req.id.idiag_dport = htons(remote_port);
  memcpy(msg.req.id.idiag_src, local, sizeof msg.req.id.idiag_src);
  memcpy(msg.req.id.idiag_dst, remote, sizeof msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd, &msg, sizeof msg, 0, (struct sockaddr *)&kernel, sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != (ssize_t)sizeof msg) {
    int err = sent < 0 ? errno : EIO;
    drop_diag_socket(in);
    return -err;
  }

  // The kernel has queued its answer by now; replies left over from an
  // earlier lookup that failed half-way carry an older sequence number.
  _Alignas(struct nlmsghdr) char buf[8192];
  for (int round = 0; round < 16; round++) {
    ssize_t n;
    do {
      n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      drop_diag_socket(in);
      return -(err == EAGAIN || err == EWOULDBLOCK ? ETIMEDOUT : err);
    }
    for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) return -EIO;
        int err = -((struct nlmsgerr *)NLMSG_DATA(h))->error;
        if (err == 0) continue;  // a bare acknowledgement
        return err == ENOENT ? 0 : -err;
      }
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) return -EIO;
      const struct inet_diag_msg *m = NLMSG_DATA(h);
      // The kernel's lookup falls back to a listener on the local end when no
      // connection matches; only the connection itself is an answer.
      if (m->idiag_state == TCP_STATE_LISTEN || m->id.idiag_sport != htons(local_port) ||
          m->id.idiag_dport != htons(remote_port) ||
          memcmp(m->id.idiag_src, local, family == AF_INET ? 4 : 16) != 0 ||
          memcmp(m->id.idiag_dst, remote, family == AF_INET ? 4 : 16) != 0) {
        return 0;
      }
      *found = *m;
      return 1;
    }
  }
  return -EIO;
}

static napi_value socket_owner(napi_env env, napi_callback_info info) {
  size_t argc = 4;
  napi_value argv[4];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  char local_text[64], remote_text[64];
  uint16_t local_port, remote_port;
  if (argc < 4 || get_string(env, argv[0], local_text, sizeof local_text) ||
      get_port(env, argv[1], &local_port) || get_string(env, argv[2], remote_text, sizeof remote_text) ||
      get_port(env, argv[3], &remote_port)) {
    napi_throw_type_error(env, NULL, "socketOwner(localAddress, localPort, remoteAddress, remotePort)");
    return NULL;
  }
  uint32_t local[4], remote[4];
  int family = parse_address(local_text, local);
  if (family == 0 || parse_address(remote_text, remote) != family) {
    napi_throw_type_error(env, NULL, "socketOwner: addresses of one family are needed");
    return NULL;
  }
  struct inet_diag_msg m;
  int r = diag_lookup(instance_of(env), family, local, local_port, remote, remote_port, &m);
  if (r < 0) return throw_error(env, "sock_diag lookup", -r);
  if (r == 0) return undefined_value(env);
  napi_value out;
  napi_create_object(env, &out);
  napi_set_named_property(env, out, "inode", make_number(env, m.idiag_inode));
  napi_set_named_property(env, out, "uid", make_number(env, m.idiag_uid));
  napi_set_named_property(env, out, "state", make_number(env, m.idiag_state));
  return out;
}

static int proc_dir(Instance *in) {
  if (in->proc_fd < 0) in->proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return in->proc_fd;
}

static int link_is(int at_fd, const char *path, const char *link, size_t link_len) {
  char target[64];
  ssize_t n = readlinkat(at_fd, path, target, sizeof target);
  return n == (ssize_t)link_len && memcmp(target, link, link_len) == 0;
}

static void remember_fd(Instance *in, long pid, int fd) {
  for (unsigned i = 0; i < FD_HINTS; i++) {
    if (in->hints[i].pid == pid && in->hints[i].fd == fd) return;
  }
  in->hints[in->next_hint] = (FdHint){pid, fd};
  in->next_hint = (in->next_hint + 1) % FD_HINTS;
}

// True when the process holds the socket. Only the links are read: nothing
// a descriptor points at is opened or followed. The descriptors that held
// this process's sockets lately are read first.
static int holds_socket(Instance *in, int proc_fd, long pid, const char *link, size_t link_len) {
  char path[48];
  for (unsigned i = 0; i < FD_HINTS; i++) {
    if (in->hints[i].pid != pid) continue;
    snprintf(path, sizeof path, "%ld/fd/%d", pid, in->hints[i].fd);
    if (link_is(proc_fd, path, link, link_len)) return 1;
  }
  snprintf(path, sizeof path, "%ld/fd", pid);
  int dir_fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR *dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return 0;
  }
  int found = 0;
  struct dirent *e;
  while (!found && (e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    found = link_is(dir_fd, e->d_name, link, link_len);
    if (found) remember_fd(in, pid, atoi(e->d_name));
  }
  closedir(dir);
  return found;
}

// The process's executable, without the " (deleted)" the kernel adds when
// the file was replaced (as an update does while a program runs).
static napi_value process_result(napi_env env, int proc_fd, long pid) {
  char path[48], exe[4096];
  snprintf(path, sizeof path, "%ld/exe", pid);
  ssize_t n = readlinkat(proc_fd, path, exe, sizeof exe - 1);
  if (n <= 0) return NULL;
  exe[n] = '\0';
  static const char deleted[] = " (deleted)";
  size_t dl = sizeof deleted - 1;
  if ((size_t)n > dl && strcmp(exe + n - dl, deleted) == 0) exe[n - dl] = '\0';
  napi_value out, exe_value;
  napi_create_object(env, &out);
  napi_set_named_property(env, out, "pid", make_number(env, (double)pid));
  napi_create_string_utf8(env, exe, NAPI_AUTO_LENGTH, &exe_value);
  napi_set_named_property(env, out, "exe", exe_value);
  return out;
}

static int compare_desc(const void *a, const void *b) {
  long x = *(const long *)a, y = *(const long *)b;
  return x < y ? 1 : x > y ? -1 : 0;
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
  int proc_fd = proc_dir(in);
  if (proc_fd < 0) return throw_error(env, "/proc", errno);
  char link[48];
  int link_len = snprintf(link, sizeof link, "socket:[%lld]", (long long)inode);

  uint32_t first_count = 0;
  napi_get_array_length(env, argv[2], &first_count);
  if (first_count > 64) first_count = 64;
  long first[64];
  for (uint32_t i = 0; i < first_count; i++) {
    napi_value item;
    int64_t pid = -1;
    first[i] = -1;
    if (napi_get_element(env, argv[2], i, &item) == napi_ok && napi_get_value_int64(env, item, &pid) == napi_ok &&
        pid > 0 && pid != skip) {
      first[i] = (long)pid;
      if (holds_socket(in, proc_fd, first[i], link, (size_t)link_len)) {
        napi_value r = process_result(env, proc_fd, first[i]);
        if (r) return r;
      }
    }
  }

  // Every other process of the socket's user, newest first: a program that
  // just started is the likelier peer.
  int dir_fd = openat(proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = dir_fd >= 0 ? fdopendir(dir_fd) : NULL;
  if (!dir) {
    int err = errno;
    if (dir_fd >= 0) close(dir_fd);
    return throw_error(env, "/proc", err);
  }
  size_t count = 0, cap = 1024;
  long *pids = malloc(cap * sizeof *pids);
  int as_root = geteuid() == 0;
  struct dirent *e;
  while (pids && (e = readdir(dir)) != NULL) {
    char *end;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid == skip) continue;
    int seen = 0;
    for (uint32_t i = 0; i < first_count && !seen; i++) seen = first[i] == pid;
    if (seen) continue;
    struct stat st;
    if (fstatat(proc_fd, e->d_name, &st, 0) != 0) continue;
    if ((int64_t)st.st_uid != uid && !(as_root && st.st_uid == 0)) continue;
    if (count == cap) {
      long *bigger = realloc(pids, 2 * cap * sizeof *pids);
      if (!bigger) break;
      pids = bigger;
      cap *= 2;
    }
    pids[count++] = pid;
  }
  closedir(dir);
  if (!pids) return throw_error(env, "processOwning", ENOMEM);
  qsort(pids, count, sizeof *pids, compare_desc);
  napi_value result = NULL;
  for (size_t i = 0; i < count && !result; i++) {
    if (holds_socket(in, proc_fd, pids[i], link, (size_t)link_len)) result = process_result(env, proc_fd, pids[i]);
  }
  free(pids);
  return result ? result : undefined_value(env);
}

NAPI_MODULE_INIT() {
  Instance *in = calloc(1, sizeof *in);
  if (!in) return NULL;
  in->diag_fd = -1;
  in->proc_fd = -1;
  for (unsigned i = 0; i < FD_HINTS; i++) in->hints[i].pid = -1;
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
  return exports;
}
