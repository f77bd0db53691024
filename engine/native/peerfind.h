// Finding the process at the other end of a local TCP connection: the
// socket by its address pair (sock_diag), then the process holding it
// (/proc/<pid>/fd). Plain C over a PeerFinder, which one thread owns: the
// addon's synchronous calls use the event loop's, the lookup service its
// thread's (see peerservice.c).
#ifndef OVELIX_PEERFIND_H
#define OVELIX_PEERFIND_H

#include <stddef.h>
#include <stdint.h>

// Descriptor numbers that held a peer's sockets lately. A program's new
// socket gets its lowest free descriptor, most often one a connection it just
// closed had, so these are read before the whole descriptor table (a browser
// holds hundreds).
enum { PEER_FD_HINTS = 64 };

typedef struct {
  long pid;
  int fd;
} PeerFdHint;

typedef struct {
  int diag_fd;  // netlink sock_diag socket, kept open between lookups
  uint32_t seq;
  int proc_fd;  // /proc, kept open
  PeerFdHint hints[PEER_FD_HINTS];
  unsigned next_hint;
} PeerFinder;

// One socket whose holder is sought: `inode` and `uid` as the kernel gave
// them; `pid` and `fd` are set when found (0 and -1 otherwise).
typedef struct {
  uint64_t inode;
  uint32_t uid;
  long pid;
  int fd;
} PeerWanted;

void peer_finder_init(PeerFinder *f);
void peer_finder_close(PeerFinder *f);

// An address as the kernel keys sockets: IPv4 (also when written as an
// IPv4-mapped IPv6 address) or IPv6. Returns the family, or 0.
int peer_parse_address(const char *text, uint32_t out[4]);

// The socket bound to `local` and connected to `remote`. Returns 1 and fills
// inode, uid and state, 0 when the kernel knows no such connection, or
// -errno when it could not be asked.
int peer_socket_owner(PeerFinder *f, int family, const uint32_t local[4], uint16_t local_port,
                      const uint32_t remote[4], uint16_t remote_port, uint64_t *inode, uint32_t *uid,
                      int *state);

// The processes holding the wanted sockets, all sought in one pass: the pids
// in `first` are read first, in order; then every process of a socket's user
// (and, when running as root, root-owned ones: the kernel shows non-dumpable
// processes as root's), the most recently started first (peer_scan_order). `skip` is never taken. Returns 0, or
// -errno when /proc cannot be read.
int peer_find_processes(PeerFinder *f, PeerWanted *wanted, size_t count, const long *first, size_t first_count,
                        long skip);

// Puts pids in the order the kernel handed them out, the latest first: from
// `last` (the last pid handed out, 0 when unknown) back to the low end where
// the kernel starts again after reaching pid_max, then those above `last`
// (started before that wrap), then the boot's below the restart point. A
// client started a moment ago is first, however long ago the pids wrapped.
void peer_scan_order(long *pids, size_t n, long last);

// True when descriptor fd of process pid is the socket: one link read.
int peer_holds(PeerFinder *f, long pid, int fd, uint64_t inode);

// The descriptor of process pid that is the socket, read with at most
// *budget link reads (the descriptors that held its sockets lately first,
// then the others in the order the kernel lists them); *budget is lowered
// by the reads made. Returns the descriptor, or -1 when the process does not
// hold the socket or the budget ran out before all were read.
int peer_scan_process(PeerFinder *f, long pid, uint64_t inode, int *budget);

// The process's executable, without the " (deleted)" the kernel adds when
// the file was replaced (as an update does while a program runs). Returns
// its length, or -1.
int peer_executable(PeerFinder *f, long pid, char *exe, size_t size);

#endif
