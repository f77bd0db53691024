// mapFile(path) -> ArrayBuffer
//
// The engine's rule set is some megabytes that the primary and every proxy
// helper read in place. Read into each process, it is a copy per process;
// mapped from the file the build saved, the pages are the system's one
// cached copy of the file, counted once however many processes use them.
// The mapping is private: a page written to (nothing writes to a rule set)
// becomes that process's own, and a file replaced later (a new build renames
// its file over the old one) leaves the mapped bytes as they were. The
// mapping goes when the ArrayBuffer is collected.
//
// Only a regular file, not a link, of 1 byte to 1 GB; anything else throws.
//
// sharedMemory(size) -> { fd, buffer }
// mapShared(fd) -> ArrayBuffer
//
// Memory that two processes write and read, and that outlives either of
// them: the primary makes it (anonymous, in no file system), hands the
// descriptor to a helper it starts, and the helper maps it too. What the
// helper wrote before it died, however it died, is still there for the
// primary to read. sharedMemory's descriptor is closed on exec; the caller
// closes it once handed over. mapShared maps a descriptor this process was
// given (a regular file or anonymous memory, 4 KB to 64 MB) and closes the
// descriptor, mapped or not.
// Both mappings go when their ArrayBuffer is collected.
#define _GNU_SOURCE
#include "sharedfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAP_MOST ((int64_t)1 << 30)
#define SHARED_LEAST ((int64_t)4096)
#define SHARED_MOST ((int64_t)64 << 20)

static napi_value fail_in(napi_env env, const char *name, const char *what, int err) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s: %s", name, what, strerror(err));
  napi_throw_error(env, NULL, text);
  return NULL;
}

static napi_value fail(napi_env env, const char *what, int err) {
  return fail_in(env, "mapFile", what, err);
}

static void unmap(napi_env env, void *data, void *hint) {
  (void)env;
  munmap(data, (size_t)(uintptr_t)hint);
}

// A read-write mapping (`flags`: private or shared) of `size` bytes of
// `fd`, as an ArrayBuffer that unmaps it when collected, or NULL with an
// exception pending. `fd` stays the caller's.
static napi_value mapped_buffer(napi_env env, const char *name, int fd, size_t size, int flags) {
  void *bytes = mmap(NULL, size, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (bytes == MAP_FAILED) return fail_in(env, name, "mmap", errno);
  napi_value buffer;
  if (napi_create_external_arraybuffer(env, bytes, size, unmap, (void *)(uintptr_t)size, &buffer) != napi_ok) {
    munmap(bytes, size);
    char text[96];
    snprintf(text, sizeof text, "%s: the mapping could not be handed over", name);
    napi_throw_error(env, NULL, text);
    return NULL;
  }
  return buffer;
}

static napi_value map_file(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  char path[4096];
  size_t len = 0;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1 ||
      napi_get_value_string_utf8(env, argv[0], path, sizeof path, &len) != napi_ok || len == 0 || len >= sizeof path - 1) {
    napi_throw_type_error(env, NULL, "mapFile(path)");
    return NULL;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(env, "open", errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return fail(env, "stat", err);
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > MAP_MOST) {
    close(fd);
    return fail(env, "not a regular file of a usable size", EINVAL);
  }
  napi_value buffer = mapped_buffer(env, "mapFile", fd, (size_t)st.st_size, MAP_PRIVATE);
  close(fd);
  return buffer;
}

static napi_value shared_memory(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  int64_t size = 0;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1 ||
      napi_get_value_int64(env, argv[0], &size) != napi_ok || size < SHARED_LEAST || size > SHARED_MOST) {
    napi_throw_type_error(env, NULL, "sharedMemory(size), 4 KB to 64 MB");
    return NULL;
  }
  int fd = memfd_create("ovelix-shared", MFD_CLOEXEC);
  if (fd < 0) return fail_in(env, "sharedMemory", "memfd_create", errno);
  if (ftruncate(fd, (off_t)size) != 0) {
    int err = errno;
    close(fd);
    return fail_in(env, "sharedMemory", "ftruncate", err);
  }
  napi_value buffer = mapped_buffer(env, "sharedMemory", fd, (size_t)size, MAP_SHARED);
  napi_value out, fd_value;
  if (!buffer || napi_create_object(env, &out) != napi_ok || napi_create_int32(env, fd, &fd_value) != napi_ok ||
      napi_set_named_property(env, out, "fd", fd_value) != napi_ok ||
      napi_set_named_property(env, out, "buffer", buffer) != napi_ok) {
    close(fd);
    return NULL;
  }
  return out;
}

static napi_value map_shared(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  int32_t fd = -1;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc < 1 ||
      napi_get_value_int32(env, argv[0], &fd) != napi_ok || fd < 0) {
    napi_throw_type_error(env, NULL, "mapShared(fd)");
    return NULL;
  }
  struct stat st;
  napi_value buffer = NULL;
  if (fstat(fd, &st) != 0) {
    fail_in(env, "mapShared", "stat", errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size < SHARED_LEAST || st.st_size > SHARED_MOST) {
    fail_in(env, "mapShared", "not shared memory of a usable size", EINVAL);
  } else {
    buffer = mapped_buffer(env, "mapShared", fd, (size_t)st.st_size, MAP_SHARED);
  }
  close(fd);
  return buffer;
}

void shared_file_register(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"mapFile", NULL, map_file, NULL, NULL, NULL, napi_enumerable, NULL},
      {"sharedMemory", NULL, shared_memory, NULL, NULL, NULL, napi_enumerable, NULL},
      {"mapShared", NULL, map_shared, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
}
