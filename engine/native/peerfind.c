// The socket is found with one sock_diag request for the exact address pair
// (not a dump), answered by the kernel before sendto() returns; the reply is
// read without waiting. The holder is found by reading descriptor links
// only: nothing a descriptor points at is opened or followed. Each link read
// costs a few microseconds, so one pass over a process's descriptors serves
// every socket sought at the time.

#define _GNU_SOURCE
#include "peerfind.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { TCP_STATE_LISTEN = 10 };

void peer_finder_init(PeerFinder *f) {
  memset(f, 0, sizeof *f);
  f->diag_fd = -1;
  f->proc_fd = -1;
  for (unsigned i = 0; i < PEER_FD_HINTS; i++) f->hints[i].pid = -1;
}

void peer_finder_close(PeerFinder *f) {
  if (f->diag_fd >= 0) close(f->diag_fd);
  if (f->proc_fd >= 0) close(f->proc_fd);
  f->diag_fd = f->proc_fd = -1;
}

int peer_parse_address(const char *text, uint32_t out[4]) {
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

static int diag_socket(PeerFinder *f) {
  if (f->diag_fd < 0) f->diag_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return f->diag_fd;
}

static void drop_diag_socket(PeerFinder *f) {
  if (f->diag_fd >= 0) close(f->diag_fd);
  f->diag_fd = -1;
}

int peer_socket_owner(PeerFinder *f, int family, const uint32_t local[4], uint16_t local_port,
                      const uint32_t remote[4], uint16_t remote_port, uint64_t *inode, uint32_t *uid,
                      int *state) {
  int fd = diag_socket(f);
  if (fd < 0) return -errno;

  struct {
    struct nlmsghdr nlh;
    struct inet_diag_req_v2 req;
  } msg;
  memset(&msg, 0, sizeof msg);
  uint32_t seq = ++f->seq;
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
    drop_diag_socket(f);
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
      drop_diag_socket(f);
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
      *inode = m->idiag_inode;
      *uid = m->idiag_uid;
      *state = m->idiag_state;
      return 1;
    }
  }
  return -EIO;
}

static int proc_dir(PeerFinder *f) {
  if (f->proc_fd < 0) f->proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return f->proc_fd;
}

// Decimal digits of n at p (no terminator); returns the end.
static char *put_number(char *p, long n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (k > 0) *p++ = digits[--k];
  return p;
}

// The socket inode a descriptor link names, or 0 for anything else.
static uint64_t link_inode(int at_fd, const char *path) {
  char target[64];
  ssize_t n = readlinkat(at_fd, path, target, sizeof target);
  if (n < 10 || memcmp(target, "socket:[", 8) != 0 || target[n - 1] != ']') return 0;
  uint64_t inode = 0;
  for (ssize_t i = 8; i < n - 1; i++) {
    if (target[i] < '0' || target[i] > '9') return 0;
    inode = inode * 10 + (uint64_t)(target[i] - '0');
  }
  return inode;
}

static void remember_fd(PeerFinder *f, long pid, int fd) {
  for (unsigned i = 0; i < PEER_FD_HINTS; i++) {
    if (f->hints[i].pid == pid && f->hints[i].fd == fd) return;
  }
  f->hints[f->next_hint] = (PeerFdHint){pid, fd};
  f->next_hint = (f->next_hint + 1) % PEER_FD_HINTS;
}

// The sockets of one pass: which are still sought, and whether a process of
// a given owner may hold them.
typedef struct {
  PeerWanted *wanted;
  size_t count;
  size_t left;
  int as_root;
} Pass;

// Marks the wanted socket with this inode as held by pid, if it is one that
// a process of `owner` may hold (any owner: owner < 0). Returns 1 when it was.
static int take(Pass *p, uint64_t inode, long pid, int fd, int64_t owner) {
  if (inode == 0) return 0;
  for (size_t i = 0; i < p->count; i++) {
    PeerWanted *w = &p->wanted[i];
    if (w->pid != 0 || w->inode != inode) continue;
    if (owner >= 0 && (int64_t)w->uid != owner && !(p->as_root && owner == 0)) continue;
    w->pid = pid;
    w->fd = fd;
    p->left--;
    return 1;
  }
  return 0;
}

// Reads one process's descriptors for the sockets still sought: the
// descriptors that held its sockets lately first, then all of them.
static void read_process(PeerFinder *f, int proc_fd, Pass *p, long pid, int64_t owner) {
  char path[64];
  char *end = put_number(path, pid);
  memcpy(end, "/fd/", 4);
  char *fd_at = end + 4;
  for (unsigned i = 0; i < PEER_FD_HINTS && p->left > 0; i++) {
    if (f->hints[i].pid != pid) continue;
    *put_number(fd_at, f->hints[i].fd) = '\0';
    take(p, link_inode(proc_fd, path), pid, f->hints[i].fd, owner);
  }
  if (p->left == 0) return;
  end[3] = '\0';  // "<pid>/fd"
  int dir_fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR *dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return;
  }
  struct dirent *e;
  while (p->left > 0 && (e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (take(p, link_inode(dir_fd, e->d_name), pid, fd, owner)) remember_fd(f, pid, fd);
  }
  closedir(dir);
}

// Pids after a wrap: the kernel hands out pids upwards from 300 once it has
// reached pid_max; the ones below were all taken at boot.
enum { PEER_PIDS_AFTER_WRAP = 300 };

// Age rank of a pid, 0 for the last one handed out: back from `last` to the
// wrap, then back from pid_max to just above `last`, then the boot's.
static long scan_rank(long pid, long last) {
  if (pid <= last && pid >= PEER_PIDS_AFTER_WRAP) return 0;
  if (pid > last) return 1;
  return 2;
}

static int recent_first(const void *a, const void *b, void *last) {
  long x = *(const long *)a, y = *(const long *)b;
  long rx = scan_rank(x, *(long *)last), ry = scan_rank(y, *(long *)last);
  if (rx != ry) return rx < ry ? -1 : 1;
  return x < y ? 1 : x > y ? -1 : 0;
}

void peer_scan_order(long *pids, size_t n, long last) {
  if (n < 2) return;  // nothing to order, and qsort_r may not be given a null array
  // Without the last pid (an older kernel), the highest is taken for it:
  // newest first by number, right until the pids wrap.
  if (last <= 0) last = LONG_MAX;
  qsort_r(pids, n, sizeof *pids, recent_first, &last);
}

// The pid the kernel handed out last in our pid namespace, or 0.
static long last_pid(int proc_fd) {
  int fd = openat(proc_fd, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  char text[24];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char *stop;
  long pid = strtol(text, &stop, 10);
  return stop != text && pid > 0 ? pid : 0;
}

static int wanted_owner(const Pass *p, int64_t owner) {
  for (size_t i = 0; i < p->count; i++) {
    const PeerWanted *w = &p->wanted[i];
    if (w->pid == 0 && ((int64_t)w->uid == owner || (p->as_root && owner == 0))) return 1;
  }
  return 0;
}

int peer_find_processes(PeerFinder *f, PeerWanted *wanted, size_t count, const long *first, size_t first_count,
                        long skip) {
  Pass p = {wanted, count, 0, geteuid() == 0};
  for (size_t i = 0; i < count; i++) {
    wanted[i].pid = 0;
    wanted[i].fd = -1;
    if (wanted[i].inode > 0) p.left++;
  }
  if (p.left == 0) return 0;
  int proc_fd = proc_dir(f);
  if (proc_fd < 0) return -errno;

  for (size_t i = 0; i < first_count && p.left > 0; i++) {
    if (first[i] > 0 && first[i] != skip) read_process(f, proc_fd, &p, first[i], -1);
  }
  if (p.left == 0) return 0;

  // Every other process of the sockets' users, the most recently started
  // first: a program that just started is the likelier peer. Each one's
  // owner is read only when its turn comes, so a new peer on a busy machine
  // is found after a few processes, not after a look at all of them.
  int dir_fd = openat(proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = dir_fd >= 0 ? fdopendir(dir_fd) : NULL;
  if (!dir) {
    int err = errno;
    if (dir_fd >= 0) close(dir_fd);
    return -err;
  }
  size_t n = 0, cap = 1024;
  long *pids = malloc(cap * sizeof *pids);
  struct dirent *e;
  while (pids && (e = readdir(dir)) != NULL) {
    char *stop;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    long pid = strtol(e->d_name, &stop, 10);
    if (*stop != '\0' || pid == skip) continue;
    int seen = 0;
    for (size_t i = 0; i < first_count && !seen; i++) seen = first[i] == pid;
    if (seen) continue;
    if (n == cap) {
      long *more = realloc(pids, 2 * cap * sizeof *pids);
      if (!more) break;
      pids = more;
      cap *= 2;
    }
    pids[n++] = pid;
  }
  closedir(dir);
  if (!pids) return -ENOMEM;
  // Read after the listing: every pid listed was handed out by then.
  peer_scan_order(pids, n, last_pid(proc_fd));
  char name[24];
  for (size_t i = 0; i < n && p.left > 0; i++) {
    struct stat st;
    *put_number(name, pids[i]) = '\0';
    if (fstatat(proc_fd, name, &st, 0) != 0 || !wanted_owner(&p, (int64_t)st.st_uid)) continue;
    read_process(f, proc_fd, &p, pids[i], (int64_t)st.st_uid);
  }
  free(pids);
  return 0;
}

int peer_holds(PeerFinder *f, long pid, int fd, uint64_t inode) {
  int proc_fd = proc_dir(f);
  if (proc_fd < 0 || pid <= 0 || fd < 0 || inode == 0) return 0;
  char path[64];
  char *end = put_number(path, pid);
  memcpy(end, "/fd/", 4);
  *put_number(end + 4, fd) = '\0';
  return link_inode(proc_fd, path) == inode;
}

int peer_scan_process(PeerFinder *f, long pid, uint64_t inode, int *budget) {
  int proc_fd = proc_dir(f);
  if (proc_fd < 0 || pid <= 0 || inode == 0) return -1;
  char path[64];
  char *end = put_number(path, pid);
  memcpy(end, "/fd/", 4);
  char *fd_at = end + 4;
  for (unsigned i = 0; i < PEER_FD_HINTS && *budget > 0; i++) {
    if (f->hints[i].pid != pid) continue;
    *put_number(fd_at, f->hints[i].fd) = '\0';
    --*budget;
    if (link_inode(proc_fd, path) == inode) return f->hints[i].fd;
  }
  if (*budget <= 0) return -1;
  end[3] = '\0';  // "<pid>/fd"
  int dir_fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  DIR *dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return -1;
  }
  int found = -1;
  struct dirent *e;
  while (*budget > 0 && (e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    --*budget;
    if (link_inode(dir_fd, e->d_name) == inode) {
      found = atoi(e->d_name);
      remember_fd(f, pid, found);
      break;
    }
  }
  closedir(dir);
  return found;
}

int peer_executable(PeerFinder *f, long pid, char *exe, size_t size) {
  int proc_fd = proc_dir(f);
  if (proc_fd < 0 || size < 2) return -1;
  char path[48];
  memcpy(put_number(path, pid), "/exe", 5);
  ssize_t n = readlinkat(proc_fd, path, exe, size - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  static const char deleted[] = " (deleted)";
  size_t dl = sizeof deleted - 1;
  if ((size_t)n > dl && strcmp(exe + n - dl, deleted) == 0) {
    n -= (ssize_t)dl;
    exe[n] = '\0';
  }
  return (int)n;
}
