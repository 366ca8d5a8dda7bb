/*
 * Opens an output destination, buffers what is written to it and completes it only on commit.
 * open() picks one of three modes: standard output, a temporary file that later replaces the
 * destination, or direct writes to a device or pipe. In the last two the caller's ostream writes
 * into an FdBuf, which holds the first write error until commit() turns it into an OutputError.
 * Impl::drop() is the common way out for failure, discard and destruction, and `done` records that
 * an output is finished. reserveStandardStreams() has to run before other files are opened, or one
 * of them could take descriptor 0, 1 or 2.
 */
#include "output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <streambuf>

#include "printable.h"
#include "stop_signal.h"

namespace tavrel::emu {
namespace {

namespace fs = std::filesystem;

// A pipe or device whose reader takes nothing for this long fails the
// output rather than holding the run for good.
constexpr int kStallSeconds = 10;

// waitWritable() reports a stall and a stop signal through errno, so these two codes get wording
// that fits an output instead of strerror()'s.
std::string reason(int err) {
  if (err == ETIMEDOUT)
    return "nothing was read from it for " + std::to_string(kStallSeconds) + " s";
  if (err == EINTR) return "interrupted";
  return std::strerror(err);
}

// Waits until `fd` takes more bytes; false (with errno) when a stop signal
// came or nothing was taken for kStallSeconds.
bool waitWritable(int fd) {
  // 10 * 10 = 100 rounds of a 100 ms poll make about 10 s. The short rounds bound how long a stop
  // signal goes unnoticed.
  for (int waited = 0; waited < kStallSeconds * 10; ++waited) {
    if (pendingStopSignal() != 0) {
      errno = EINTR;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, 100);
    // POLLERR and POLLHUP end the wait too; the write() that follows then gives the actual error.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  errno = ETIMEDOUT;
  return false;
}

// A buffered stream over a descriptor that keeps the first write error.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  FdBuf(const FdBuf &) = delete;
  FdBuf &operator=(const FdBuf &) = delete;

  int error() const { return err_; }
  bool flushAll() { return drain() && err_ == 0; }

 protected:
  // Runs when the 65536-byte put area is full. A successful drain empties it, so `c` has room at
  // pptr(); an eof argument stores nothing and still counts as success.
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  // Loops because write() may take only a part: if a pipe accepts 4096 of 65536 bytes, the next
  // round offers the remaining 61440. err_ is never cleared, so one failure is final.
  bool drain() {
    if (err_ != 0) {
      setp(buf_, buf_ + sizeof buf_);  // drop: the output is failed already
      return false;
    }
    const char *p = pbase();
    while (p < pptr()) {
      const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0) {
        if (errno == EINTR && pendingStopSignal() == 0) continue;
        // When waitWritable() gives up it has replaced EAGAIN in errno with its own reason, and
        // that is what gets stored below.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd_)) continue;
        err_ = errno;
        break;
      }
      p += n;
    }
    setp(buf_, buf_ + sizeof buf_);
    return err_ == 0;
  }

  int fd_;
  int err_ = 0;
  char buf_[1 << 16];
};

// The mask can be read only by setting it, so it is swapped for 0 and put straight back.
mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::string normalised(const std::string &p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  // weakly_canonical() resolves the part of the path that exists and keeps the rest, so it also
  // works for an output not yet created.
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon.lexically_normal()).string();
}

}  // namespace

bool samePath(const std::string &a, const std::string &b) {
  struct stat sa {
  }, sb{};
  // Comparing inodes also catches hard links and links to the same file, but needs both files to
  // exist.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return normalised(a) == normalised(b);
}

// fd is -1 when there is nothing to close, and temp is empty when there is nothing to unlink. os
// points into buf and is declared after it, so it is destroyed first.
struct OutputFile::Impl {
  enum class Mode { Stdout, Replace, Direct } mode = Mode::Stdout;
  std::string option, path, temp;
  int fd = -1;
  std::unique_ptr<FdBuf> buf;
  std::unique_ptr<std::ostream> os;
  bool done = false;  // committed or discarded
  bool committed = false;

  std::string where() const { return option + " " + printable(path); }
  std::string keptNote() const {
    struct stat st {};
    return mode == Mode::Replace && ::stat(path.c_str(), &st) == 0
               ? " (the file there is left as it was)"
               : "";
  }
  // The caller has already turned errno into text, so the close() and unlink() in drop() cannot
  // change the reason reported.
  [[noreturn]] void failWith(const std::string &what) {
    const std::string msg = where() + ": " + what;
    drop();
    throw OutputError(msg);
  }
  void drop() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (mode == Mode::Replace && !temp.empty()) {
      ::unlink(temp.c_str());
      temp.clear();
    }
    done = true;
  }
};

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputFile::OutputFile(OutputFile &&) noexcept = default;
OutputFile &OutputFile::operator=(OutputFile &&o) noexcept {
  if (this != &o) {
    // Without this the output being replaced would leave its descriptor open and its temporary
    // file on disk.
    if (impl_ && !impl_->done) impl_->drop();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
OutputFile::~OutputFile() {
  if (impl_ && !impl_->done) impl_->drop();
}

OutputFile OutputFile::open(const std::string &option, const std::string &path,
                            const std::vector<KeptPath> &keep) {
  auto impl = std::make_unique<Impl>();
  impl->option = option;
  impl->path = path;
  const std::string where = option + " " + printable(path);
  if (path.empty()) throw OutputError(option + ": empty file name");
  if (path == "-") {
    // fd, buf and os stay unset in this mode, so stream(), good() and commit() test the mode
    // before touching them.
    impl->mode = Impl::Mode::Stdout;
    return OutputFile(std::move(impl));
  }
  for (const KeptPath &k : keep) {
    if (samePath(path, k.path))
      throw OutputError(where + ": that is " + k.what + "; refusing to write over it");
  }

  struct stat link {
  }, st{};
  const bool exists = ::lstat(path.c_str(), &link) == 0;
  // ENOENT and ENOTDIR: the directory checks below say which part is wrong.
  if (!exists && errno != ENOENT && errno != ENOTDIR)
    throw OutputError(where + ": " + reason(errno));
  // rename() would replace the link and not the file it points to; lstat() is used above so that
  // the link itself is seen.
  if (exists && S_ISLNK(link.st_mode)) {
    throw OutputError(where + ": is a symbolic link; name the file itself (- for standard output)");
  }
  if (exists) st = link;
  if (exists && S_ISDIR(st.st_mode)) throw OutputError(where + ": is a directory");

  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe: written as it is, without blocking, so that a
    // reader that stops reading fails the output (kStallSeconds) instead of
    // holding the run. A FIFO without a reader is an error now rather than
    // a wait.
    impl->mode = Impl::Mode::Direct;
    // O_NONBLOCK makes a full pipe return EAGAIN, which leads FdBuf::drain() into its timed wait.
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    impl->fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (impl->fd < 0) {
      throw OutputError(where + ": " +
                        (errno == ENXIO ? std::string("a pipe with no reader") : reason(errno)));
    }
  } else {
    // Without a write permission bit the file is meant to stay: refused
    // whoever runs the tool (root may write anything).
    if (exists && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
      throw OutputError(where + ": is read-only (no write permission bit); refusing to replace it");
    // rename() needs write permission on the directory only, so the file's own permission has to
    // be asked for here.
    if (exists && ::access(path.c_str(), W_OK) != 0) {
      throw OutputError(where + ": " +
                        (errno == EACCES ? std::string("is not writable") : reason(errno)));
    }
    const fs::path p(path);
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0) {
      throw OutputError(where + ": directory " + printable(dir.string()) + ": " + reason(errno));
    }
    if (!S_ISDIR(ds.st_mode))
      throw OutputError(where + ": " + printable(dir.string()) + " is not a directory");
    // The temporary file is made now, so an unwritable destination is found
    // before the run.
    std::string base = p.filename().string();
    // A dot, 200 bytes, ".tmp-" and six letters make 212 bytes, below the usual limit of 255 for a
    // name.
    if (base.size() > 200) base.resize(200);
    std::string tmpl = (dir / ("." + base + ".tmp-XXXXXX")).string();
    impl->mode = Impl::Mode::Replace;
    // mkstemp() writes the final name into tmpl and creates the file with mode 0600. The fchmod()
    // below then gives it the old file's bits or, for a new file, 0666 less the umask: 0644 with
    // umask 022.
    impl->fd = ::mkstemp(tmpl.data());
    if (impl->fd < 0)
      throw OutputError(where + ": cannot create a file in " + printable(dir.string()) + ": " +
                        reason(errno));
    impl->temp = tmpl;
    ::fcntl(impl->fd, F_SETFD, FD_CLOEXEC);
    ::fchmod(impl->fd, (exists ? st.st_mode : 0666u & ~currentUmask()) & 07777u);
  }
  impl->buf = std::make_unique<FdBuf>(impl->fd);
  impl->os = std::make_unique<std::ostream>(impl->buf.get());
  return OutputFile(std::move(impl));
}

std::ostream &OutputFile::stream() {
  return impl_->mode == Impl::Mode::Stdout ? std::cout : *impl_->os;
}
bool OutputFile::isStandardOutput() const { return impl_->mode == Impl::Mode::Stdout; }
const std::string &OutputFile::path() const { return impl_->path; }

// Bytes still in the buffer have not been tried yet, so true does not promise that commit() will
// succeed.
bool OutputFile::good() const {
  if (impl_->mode == Impl::Mode::Stdout)
    return static_cast<bool>(std::cout) && !std::ferror(stdout);
  return impl_->buf->error() == 0 && static_cast<bool>(*impl_->os);
}

void OutputFile::commit() {
  Impl &m = *impl_;
  if (m.done) throw OutputError(m.where() + ": already closed");
  if (m.mode == Impl::Mode::Stdout) {
    // Set before the flush, because what went to standard output cannot be taken back: even if the
    // flush fails, discard() has nothing to do.
    m.done = true;
    m.committed = true;
    std::string why;
    if (!flushStandardOutput(why)) throw OutputError(m.where() + ": " + why);
    return;
  }
  // The order matters: data is flushed, synced and closed before the rename, so that the final
  // name does not come to stand for a partly written file.
  m.os->flush();
  if (!m.buf->flushAll()) m.failWith("cannot write: " + reason(m.buf->error()) + m.keptNote());
  if (m.mode == Impl::Mode::Replace && ::fsync(m.fd) != 0)
    m.failWith("cannot write: " + reason(errno) + m.keptNote());
  const int fd = m.fd;
  // Cleared before close(), so that drop() does not close the same number again after a failure.
  m.fd = -1;
  if (::close(fd) != 0) m.failWith("cannot write: " + reason(errno) + m.keptNote());
  if (m.mode == Impl::Mode::Replace) {
    if (::rename(m.temp.c_str(), m.path.c_str()) != 0)
      m.failWith("cannot rename into place: " + reason(errno));
    m.temp.clear();
  }
  m.done = true;
  m.committed = true;
}

bool OutputFile::discard() {
  Impl &m = *impl_;
  if (m.committed) return false;
  if (!m.done) m.drop();
  struct stat st {};
  return m.mode == Impl::Mode::Replace && ::stat(m.path.c_str(), &st) == 0;
}

bool flushStandardOutput(std::string &why) {
  // Catches an earlier failed write, which a flush with nothing left to send would not show.
  const bool before = static_cast<bool>(std::cout) && !std::ferror(stdout);
  errno = 0;
  std::cout.flush();
  const int coutErr = errno;
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno != 0 ? errno : coutErr;
  if (before && flushed && std::cout && !std::ferror(stdout)) return true;
  why = "cannot write to standard output" + (err != 0 ? ": " + reason(err) : std::string());
  return false;
}

ClosedStreams reserveStandardStreams() {
  ClosedStreams c;
  bool *closed[3] = {&c.in, &c.out, &c.err};
  // Going upwards matters: the lower descriptors are filled by then, so open() returns `fd`
  // itself. With 0 and 2 closed, 0 is filled first and 2 is then the lowest free one.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      *closed[fd] = true;
      // The lowest free descriptor: this one.
      const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (got >= 0 && got != fd) {
        ::dup2(got, fd);
        ::close(got);
      }
    }
  }
  return c;
}

}  // namespace tavrel::emu
