// Output files of tavrel-emu (--json, --vcd) written so that nothing is lost
// and nothing half-done looks valid:
//   - "-" is standard output;
//   - a path that names the image (or another output) is refused, by device
//     and inode when the file exists and by its normalised path;
//   - everything that can be known before the run is checked when the file
//     is opened: a missing or unwritable directory, a directory given as the
//     file, a read-only file, a symbolic link (name the file itself);
//   - a regular file is written to a temporary file beside it and renamed
//     into place by commit() only; discard() (or the destructor) drops the
//     temporary file and the destination stays as it was;
//   - a device or pipe (/dev/null, /dev/full, a FIFO) is written directly;
//   - every write error (a full disk, a closed descriptor) is kept and
//     reported by commit() with the reason.
#ifndef TAVREL_EMU_OUTPUT_FILE_H
#define TAVREL_EMU_OUTPUT_FILE_H

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::emu {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file an output must not replace, and what it is (for the message).
struct KeptPath {
  std::string path;
  std::string what;  // "the image"
};

// The same file: the same device and inode when both exist, else the same
// absolute, normalised path (symbolic links in the directories resolved).
bool samePath(const std::string &a, const std::string &b);

class OutputFile {
 public:
  // `option` names the output in messages ("--json"). Throws OutputError
  // with a message that names the option and the path.
  static OutputFile open(const std::string &option, const std::string &path,
                         const std::vector<KeptPath> &keep = {});

  OutputFile(OutputFile &&) noexcept;
  OutputFile &operator=(OutputFile &&) noexcept;
  ~OutputFile();  // discard() unless committed

  std::ostream &stream();
  bool isStandardOutput() const;
  const std::string &path() const;
  // No write has failed so far.
  bool good() const;
  // The run is complete: flush, sync and rename into place (standard output:
  // flush). Throws OutputError naming the reason; the destination is then
  // left as it was.
  void commit();
  // The run did not complete: drop what was written (nothing after
  // commit()). True when a file from an earlier run is still at the path
  // (worth telling the user).
  bool discard();

 private:
  struct Impl;
  explicit OutputFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Flushes std::cout and C's stdout and checks that every write reached the
// descriptor. False, with the reason in `why`, when one failed.
bool flushStandardOutput(std::string &why);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when not), so
// that no file opened later takes their number and receives what was meant
// for a standard stream. Returns, per descriptor, whether it was closed.
struct ClosedStreams {
  bool in = false, out = false, err = false;
};
ClosedStreams reserveStandardStreams();

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_OUTPUT_FILE_H
