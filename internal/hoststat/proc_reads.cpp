#include "internal/hoststat/proc_reads.h"

#include <fcntl.h>
#include <liburing.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace zavel::hoststat {

namespace {

// "<pid>/<file>" into buf (NUL-terminated); buf holds 32 bytes, enough for
// a 10-digit pid and the longest file name read ("cmdline").
void relPath(int32_t pid, const char* file, char (&buf)[32]) {
  auto [end, ec] = std::to_chars(buf, buf + 12, pid);
  *end++ = '/';
  const size_t room = static_cast<size_t>(buf + sizeof buf - 1 - end);
  const size_t len = std::min(std::strlen(file), room);
  std::memcpy(end, file, len);
  end[len] = '\0';
}

class PlainReads final : public ProcReads {
 public:
  const char* Mode() const override { return "plain reads"; }
  void Read(int procFd, std::string_view procPath, std::span<const ProcFile> files, FileReader& plain,
            const Done& done) override {
    char rel[32];
    for (size_t i = 0; i < files.size(); ++i) {
      relPath(files[i].pid, files[i].file, rel);
      ProcFilePath(procPath, files[i].pid, files[i].file, path_);
      done(i, plain.ReadAt(procFd, rel, path_));
    }
  }

 private:
  std::string path_;
};

// Linked open -> read -> close on direct descriptors (no entry in the file
// table, no close system call), kBatch files a submit. Measured on a
// 2-core machine: 64 to 256 files a submit cost alike, and with
// SINGLE_ISSUER|DEFER_TASKRUN the completions of the io-wq workers that
// the procfs reads are handed to do not wake this thread one by one.
class UringReads final : public ProcReads {
 public:
  static constexpr unsigned kBatch = 64;
  // stat, statm and most command lines fit; a longer file is read again
  // whole with a plain read.
  static constexpr size_t kSlot = 4096;

  UringReads() : buffers_(new char[kBatch * kSlot]) {}
  ~UringReads() override { closeRing(); }
  UringReads(const UringReads&) = delete;
  UringReads& operator=(const UringReads&) = delete;

  // Sets up a ring in the calling thread; an error text when the kernel
  // refuses what the batches need.
  std::string Open() {
    closeRing();
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    p.cq_entries = 4 * kBatch;
    int rc = io_uring_queue_init_params(4 * kBatch, &ring_, &p);
    if (rc == -EINVAL) {
      // A kernel before 6.1: without deferred task work.
      p = io_uring_params{};
      p.flags = IORING_SETUP_CQSIZE;
      p.cq_entries = 4 * kBatch;
      rc = io_uring_queue_init_params(4 * kBatch, &ring_, &p);
    }
    if (rc < 0) return "io_uring_setup: " + ErrnoText(-rc);
    open_ = true;
    owner_ = std::this_thread::get_id();
    if (io_uring_probe* probe = io_uring_get_probe_ring(&ring_)) {
      const bool ok = io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                      io_uring_opcode_supported(probe, IORING_OP_READ) &&
                      io_uring_opcode_supported(probe, IORING_OP_CLOSE);
      io_uring_free_probe(probe);
      if (!ok) {
        closeRing();
        return "io_uring: this kernel cannot open, read and close in a ring";
      }
    } else {
      closeRing();
      return "io_uring: the kernel does not tell what a ring can do";
    }
    if (rc = io_uring_register_files_sparse(&ring_, kBatch); rc < 0) {
      closeRing();
      return "io_uring_register: " + ErrnoText(-rc);
    }
    return {};
  }

  const char* Mode() const override { return "io_uring"; }

  void Read(int procFd, std::string_view procPath, std::span<const ProcFile> files, FileReader& plain,
            const Done& done) override {
    // A ring takes submissions from the thread that made it; another thread
    // (a test, a rebuilt collector) gets a ring of its own.
    if (open_ && owner_ != std::this_thread::get_id() && !Open().empty()) closeRing();
    for (size_t base = 0; base < files.size(); base += kBatch) {
      const auto batch = files.subspan(base, std::min<size_t>(kBatch, files.size() - base));
      if (!open_ || !submit(procFd, batch)) {
        // A ring that failed once is not trusted again.
        closeRing();
        PlainReads fallback;
        fallback.Read(procFd, procPath, batch, plain,
                      [&](size_t i, Result<std::string_view> r) { done(base + i, std::move(r)); });
        continue;
      }
      for (size_t s = 0; s < batch.size(); ++s) {
        ProcFilePath(procPath, batch[s].pid, batch[s].file, path_);
        const Slot& slot = slots_[s];
        if (slot.open < 0) {
          done(base + s, Fail(ErrnoError("open", path_, -slot.open)));
        } else if (slot.read < 0) {
          done(base + s, Fail(ErrnoError("read", path_, -slot.read)));
        } else if (static_cast<size_t>(slot.read) == kSlot) {
          done(base + s, plain.ReadAt(procFd, paths_[s], path_));
        } else {
          done(base + s, std::string_view(buffers_.get() + s * kSlot, static_cast<size_t>(slot.read)));
        }
      }
    }
  }

 private:
  struct Slot {
    int open = 0;
    int read = 0;
  };

  void closeRing() {
    if (open_) io_uring_queue_exit(&ring_);
    open_ = false;
  }

  // Submits one batch and waits for all of its completions; false when the
  // ring itself failed (the batch's results are then not to be used).
  bool submit(int procFd, std::span<const ProcFile> batch) {
    const unsigned n = static_cast<unsigned>(batch.size());
    for (unsigned s = 0; s < n; ++s) {
      relPath(batch[s].pid, batch[s].file, paths_[s]);
      slots_[s] = Slot{-ECANCELED, -ECANCELED};
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      // No O_CLOEXEC: a direct descriptor is never in the file table, and
      // the kernel refuses the flag for one.
      io_uring_prep_openat_direct(sqe, procFd, paths_[s], O_RDONLY, 0, s);
      sqe->flags |= IOSQE_IO_LINK;
      io_uring_sqe_set_data64(sqe, uint64_t{s} << 2);
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_read(sqe, static_cast<int>(s), buffers_.get() + size_t{s} * kSlot, kSlot, 0);
      // A failed read still closes the descriptor.
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, uint64_t{s} << 2 | 1);
      sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_close_direct(sqe, s);
      io_uring_sqe_set_data64(sqe, uint64_t{s} << 2 | 2);
    }
    const unsigned want = 3 * n;
    int rc = io_uring_submit_and_wait(&ring_, want);
    while (rc == -EINTR) rc = io_uring_submit_and_wait(&ring_, 0);
    if (rc < 0) return false;
    unsigned got = 0;
    while (got < want) {
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        const uint64_t data = io_uring_cqe_get_data64(cqe);
        const size_t s = data >> 2;
        if (s >= n) continue;
        if ((data & 3) == 0) slots_[s].open = cqe->res;
        if ((data & 3) == 1) slots_[s].read = cqe->res;
      }
      io_uring_cq_advance(&ring_, seen);
      got += seen;
      if (got < want) {
        rc = io_uring_wait_cqe_nr(&ring_, &cqe, want - got);
        if (rc < 0 && rc != -EINTR) return false;
      }
    }
    return true;
  }

  io_uring ring_{};
  bool open_ = false;
  std::thread::id owner_;
  std::unique_ptr<char[]> buffers_;
  Slot slots_[kBatch];
  char paths_[kBatch][32] = {};
  std::string path_;
};

}  // namespace

void ProcFilePath(std::string_view procPath, int32_t pid, const char* file, std::string& out) {
  out.assign(procPath);
  if (out.empty() || out.back() != '/') out.push_back('/');
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, pid);
  out.append(digits, end);
  out.push_back('/');
  out.append(file);
}

std::unique_ptr<ProcReads> PlainProcReads() { return std::make_unique<PlainReads>(); }

ProcReadMode ProcReadModeFromEnvironment() {
  const char* v = std::getenv("ZAVEL_PROC_READS");
  if (v == nullptr) return ProcReadMode::Auto;
  const std::string_view mode(v);
  if (mode == "plain") return ProcReadMode::Plain;
  if (mode == "io_uring") return ProcReadMode::Uring;
  return ProcReadMode::Auto;
}

ProcReadsChoice ChooseProcReads(ProcReadMode mode) {
  ProcReadsChoice choice;
  if (mode != ProcReadMode::Plain) {
    auto uring = std::make_unique<UringReads>();
    choice.why = uring->Open();
    if (choice.why.empty()) choice.reads = std::move(uring);
  }
  if (!choice.reads) choice.reads = PlainProcReads();
  return choice;
}

}  // namespace zavel::hoststat
