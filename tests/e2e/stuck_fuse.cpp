// A file system whose server never answers statfs, the way a FUSE daemon
// whose backend went away behaves: it mounts, answers for its root
// directory so that the mount succeeds and the mount point can be looked
// at, and leaves every statfs request unanswered. The caller's statfs then
// waits for ever; only unmounting or ending this program releases it.
//
// Usage: stuck_fuse MOUNTPOINT [SECONDS]. With SECONDS, every statfs is
// answered after that long instead: a slow server, not a dead one. Runs in
// the foreground until SIGTERM or SIGINT, then unmounts.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void getattrRoot(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* /*fi*/) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  fuse_reply_attr(req, &st, 0);
}

void lookupNothing(fuse_req_t req, fuse_ino_t /*parent*/, const char* /*name*/) { fuse_reply_err(req, ENOENT); }

// Never replied to: the request stays with this program, and the kernel
// keeps the caller waiting for it.
void statfsNever(fuse_req_t /*req*/, fuse_ino_t /*ino*/) {}

unsigned answerAfterSeconds = 0;

// Answered, but late; the one thread serves nothing meanwhile.
void statfsLate(fuse_req_t req, fuse_ino_t /*ino*/) {
  ::sleep(answerAfterSeconds);
  struct statvfs st;
  std::memset(&st, 0, sizeof st);
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = 1000;
  st.f_bfree = 400;
  st.f_bavail = 300;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT [SECONDS]\n", argv[0]);
    return 2;
  }
  if (argc == 3) answerAfterSeconds = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  struct fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = getattrRoot;
  ops.lookup = lookupNothing;
  ops.statfs = argc == 3 ? statfsLate : statfsNever;

  char prog[] = "stuck_fuse";
  char opt[] = "-o";
  char names[] = "fsname=stuck,subtype=stuck";
  char* fuseArgv[] = {prog, opt, names, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);

  struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr) return 1;
  int rc = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, argv[1]) == 0) {
      // One thread: requests after an unanswered statfs are still read and
      // served (getattr keeps working, as with a real daemon whose backend
      // hangs).
      rc = fuse_session_loop(se) == 0 ? 0 : 1;
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  return rc;
}
