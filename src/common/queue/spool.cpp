#include "common/queue/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

namespace zc::queue {

namespace {

constexpr std::string_view kLockName = "kept.lock";
constexpr std::string_view kFileName = "kept.spool";
constexpr std::string_view kNewName = "kept.spool.new";
constexpr uint8_t kMessageRecord = 1;
constexpr uint8_t kTakenRecord = 2;
// No record is longer: a body the server would take, with room for its subject and id.
constexpr size_t kLongestRecord = (size_t{64} << 20) + (size_t{1} << 17);
// A records file longer than this is read no further (the rest is ignored as torn).
constexpr size_t kLongestFile = size_t{512} << 20;

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint64_t Get(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

uint32_t Crc(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths of uInt: long payloads go a part at a time.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

std::string Frame(const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  Put32(out, static_cast<uint32_t>(payload.size()));
  Put32(out, Crc(payload));
  out += payload;
  return out;
}

Error SysError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Writes all of bytes, going on after a short write or an interruption.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes the folder and those above it that are missing, each with mode 0700.
Error MakeFolder(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return SysError("cannot make the folder", part);
  }
  return {};
}

}  // namespace

std::string SpoolMessageRecord(const SpooledMessage& m) {
  std::string payload;
  payload.reserve(m.subject.size() + m.id.size() + m.body.size() + 12);
  payload += static_cast<char>(kMessageRecord);
  Put64(payload, m.seq);
  payload += static_cast<char>(m.subject.size() & 0xff);
  payload += static_cast<char>((m.subject.size() >> 8) & 0xff);
  payload += m.subject;
  payload += static_cast<char>(m.id.size());
  payload += m.id;
  payload += m.body;
  return Frame(payload);
}

std::string SpoolTakenRecord(uint64_t seq) {
  std::string payload(1, static_cast<char>(kTakenRecord));
  Put64(payload, seq);
  return Frame(payload);
}

SpoolContents ReadSpool(std::string_view bytes) {
  SpoolContents out;
  if (!bytes.starts_with(kSpoolHeader)) {
    out.readable = bytes.empty();
    return out;
  }
  std::map<uint64_t, SpooledMessage> kept;
  size_t at = kSpoolHeader.size();
  out.good_bytes = at;
  const size_t end = std::min(bytes.size(), kLongestFile);
  while (end - at >= 8) {
    const size_t len = Get(bytes, at, 4);
    const auto crc = static_cast<uint32_t>(Get(bytes, at + 4, 4));
    if (len < 9 || len > kLongestRecord || end - at - 8 < len) break;
    const std::string_view payload = bytes.substr(at + 8, len);
    if (Crc(payload) != crc) break;
    const auto kind = static_cast<uint8_t>(payload[0]);
    const uint64_t seq = Get(payload, 1, 8);
    if (kind == kTakenRecord) {
      if (len != 9) break;
      kept.erase(seq);
    } else if (kind == kMessageRecord) {
      if (len < 9 + 2) break;
      const size_t subject_len = Get(payload, 9, 2);
      if (len < 11 + subject_len + 1) break;
      const size_t id_len = Get(payload, 11 + subject_len, 1);
      if (len < 12 + subject_len + id_len) break;
      SpooledMessage m;
      m.seq = seq;
      m.subject = payload.substr(11, subject_len);
      m.id = payload.substr(12 + subject_len, id_len);
      m.body = payload.substr(12 + subject_len + id_len);
      kept.insert_or_assign(seq, std::move(m));
    } else {
      break;
    }
    if (seq >= out.next_seq) out.next_seq = seq + 1;
    at += 8 + len;
    out.good_bytes = at;
  }
  out.kept.reserve(kept.size());
  for (auto& [seq, m] : kept) out.kept.push_back(std::move(m));
  return out;
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // lets the lock go last
}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir, const log::Logger& logger, size_t most_kept,
                                           size_t most_bytes, std::vector<SpooledMessage>* left) {
  if (dir.empty()) return Fail(NewError("the queue's spool folder is not set"));
  std::unique_ptr<Spool> s(new Spool());
  s->dir_ = dir;
  s->logger_ = logger.WithField("spool", dir);
  if (Error err = MakeFolder(dir)) return Fail(err);
  s->dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dir_fd_ < 0) return Fail(SysError("cannot open the folder", dir));

  const std::string lock_path = dir + "/" + std::string(kLockName);
  s->lock_fd_ = ::openat(s->dir_fd_, kLockName.data(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (s->lock_fd_ < 0) return Fail(SysError("cannot open the lock file", lock_path));
  if (::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(SysError("cannot lock", lock_path));
    char pid[32] = {};
    const ssize_t n = ::pread(s->lock_fd_, pid, sizeof(pid) - 1, 0);
    std::string holder(pid, n > 0 ? static_cast<size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return Fail(Errorf("the queue's spool folder {} is in use by another process{}: each process needs one of its own",
                       dir, holder.empty() ? std::string() : " (pid " + holder + ")"));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(s->lock_fd_, 0) != 0 || ::pwrite(s->lock_fd_, pid.data(), pid.size(), 0) < 0) {
    s->logger_.Warnf("cannot write the pid into {}: {}", lock_path, std::strerror(errno));
  }

  // A rewrite a crash cut short: the file it was to replace is whole.
  if (::unlinkat(s->dir_fd_, kNewName.data(), 0) == 0) {
    s->logger_.Info("an unfinished rewrite of the queue's spool was left by an earlier run: removed");
  }

  const std::string path = dir + "/" + std::string(kFileName);
  auto move_aside = [&](std::string_view why) {
    const std::string aside = std::string(kFileName) + ".unreadable-" + std::to_string(std::time(nullptr));
    if (::renameat(s->dir_fd_, kFileName.data(), s->dir_fd_, aside.c_str()) == 0) {
      s->logger_.Errorf("the queue's spool {} cannot be read ({}): moved aside to {}", path, why, aside);
    } else {
      s->logger_.Errorf("the queue's spool {} cannot be read ({}) nor moved aside: {}", path, why, std::strerror(errno));
    }
  };
  std::string bytes;
  const int in = ::openat(s->dir_fd_, kFileName.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    if (errno != ENOENT) move_aside(std::strerror(errno));
  } else {
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      move_aside("not a plain file");
    } else {
      const size_t want = std::min(static_cast<size_t>(st.st_size), kLongestFile);
      bytes.resize(want);
      size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(in, bytes.data() + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      bytes.resize(got);
    }
    ::close(in);
  }

  SpoolContents contents = ReadSpool(bytes);
  if (!contents.readable) {
    move_aside("not a spool of this program's");
    contents = SpoolContents{};
  } else if (contents.good_bytes < bytes.size()) {
    s->logger_.Warnf("the queue's spool {} ends in {} bytes of a record cut short (a write a crash ended): ignored",
                     path, bytes.size() - contents.good_bytes);
  }
  bytes = std::string();
  s->next_seq_ = contents.next_seq;

  std::deque<SpooledMessage> kept;
  size_t kept_bytes = 0;
  for (auto& m : contents.kept) {
    if (kept.size() >= most_kept || kept_bytes + m.body.size() > most_bytes) {
      s->logger_.WithField("subject", m.subject)
          .Errorf("kept message on subject {} lost: the spool holds more than the queue keeps", m.subject);
      continue;
    }
    kept_bytes += m.body.size();
    kept.push_back(std::move(m));
  }
  // A clean file of what is still kept, torn tail and taken records gone. On a full disk the file
  // serves as it stands, cut back to its whole records so that what is appended can be read.
  if (Error err = s->Rewrite(kept)) {
    s->logger_.WithError(err).Warnf(
        "the queue's spool {} cannot be written afresh at the start: used as it stands until its disk has room", path);
    s->behind_ = true;
    if (in >= 0 && contents.readable) {
      const int cut = ::openat(s->dir_fd_, kFileName.data(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (cut >= 0) {
        if (::ftruncate(cut, static_cast<off_t>(contents.good_bytes)) != 0) s->broken_ = true;
        ::close(cut);
      }
      if (Error opened = s->OpenAppend()) {
        s->logger_.WithError(opened).Warn("the queue's spool cannot be opened: what is kept stays in memory until it can");
      } else if (s->size_ < kSpoolHeader.size()) {
        s->broken_ = true;  // no header to append behind: the next rewrite makes the file
      }
    }
  }
  if (!kept.empty()) {
    s->logger_.Infof("{} messages kept by an earlier run go to the queue's server", kept.size());
  }
  left->assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return s;
}

Error Spool::OpenAppend() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::openat(dir_fd_, kFileName.data(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return SysError("cannot open", dir_ + "/" + std::string(kFileName));
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return SysError("cannot read the length of", dir_ + "/" + std::string(kFileName));
  size_ = static_cast<size_t>(st.st_size);
  return {};
}

Error Spool::Rewrite(std::deque<SpooledMessage>& kept) {
  // Nothing kept: the file is cut back to its header where it is, which needs no room on its disk
  // (a full disk would refuse the new file), so that a start after a crash sends nothing again.
  if (kept.empty() && fd_ >= 0 && !broken_ && size_ >= kSpoolHeader.size()) {
    if (::ftruncate(fd_, static_cast<off_t>(kSpoolHeader.size())) == 0 && ::fdatasync(fd_) == 0) {
      size_ = kSpoolHeader.size();
      if (behind_) logger_.Infof("the queue's spool {} is written whole again", dir_);
      behind_ = false;
      return {};
    }
    return SysError("cannot cut back", dir_ + "/" + std::string(kFileName));
  }
  const std::string path = dir_ + "/" + std::string(kNewName);
  const int out = ::openat(dir_fd_, kNewName.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return SysError("cannot write", path);
  // A message never written has no number of its own yet, and the order of the numbers is the
  // order the messages are read back in: from the first such message on, each is numbered afresh.
  std::vector<uint64_t> numbers;
  numbers.reserve(kept.size());
  uint64_t next = next_seq_;
  bool fresh = false;
  for (const auto& m : kept) {
    fresh = fresh || m.seq == 0;
    numbers.push_back(fresh ? next++ : m.seq);
  }
  bool ok = WriteAll(out, kSpoolHeader);
  for (size_t i = 0; ok && i < kept.size(); ++i) {
    const auto& m = kept[i];
    ok = WriteAll(out, SpoolMessageRecord({numbers[i], m.subject, m.id, m.body}));
  }
  ok = ok && ::fsync(out) == 0;
  Error err = ok ? Error() : SysError("cannot write", path);
  ::close(out);
  if (!err && ::renameat(dir_fd_, kNewName.data(), dir_fd_, kFileName.data()) != 0) {
    err = SysError("cannot rename", path);
  }
  if (err) {
    ::unlinkat(dir_fd_, kNewName.data(), 0);
    return err;
  }
  if (::fsync(dir_fd_) != 0) logger_.Warnf("cannot flush the folder {}: {}", dir_, std::strerror(errno));
  for (size_t i = 0; i < kept.size(); ++i) kept[i].seq = numbers[i];
  next_seq_ = next;
  broken_ = false;
  if (behind_) logger_.Infof("the queue's spool {} is written whole again", dir_);
  behind_ = false;
  return OpenAppend();
}

Error Spool::Append(SpooledMessage& m) {
  if (broken_ || fd_ < 0) {
    behind_ = true;
    return Errorf("the queue's spool {} cannot be written since an earlier failure", dir_);
  }
  if (m.subject.size() > 0xffff || m.id.size() > 0xff) {
    return Errorf("a subject of {} bytes or a message id of {} bytes does not fit the queue's spool", m.subject.size(),
                  m.id.size());
  }
  m.seq = next_seq_++;
  const std::string record = SpoolMessageRecord(m);
  if (WriteAll(fd_, record) && ::fdatasync(fd_) == 0) {
    size_ += record.size();
    return {};
  }
  Error err = SysError("cannot write", dir_ + "/" + std::string(kFileName));
  // What was written of the record goes, so that later records are not read as its rest.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) broken_ = true;
  m.seq = 0;
  behind_ = true;
  return err;
}

void Spool::Taken(uint64_t seq, std::deque<SpooledMessage>& kept, size_t kept_bytes) {
  if (seq == 0 && !behind_) return;
  // Nothing kept, taken records taking most of the file, or a file behind what is kept: a fresh
  // file. Its failure is logged once, when the file falls behind.
  constexpr size_t kSlack = size_t{1} << 20;
  if (behind_ || fd_ < 0 || (kept.empty() ? size_ > kSpoolHeader.size() : size_ > 2 * kept_bytes + kSlack)) {
    const bool was_behind = behind_;
    Error err = Rewrite(kept);
    if (!err) return;
    if (!was_behind) logger_.WithError(err).Error("cannot rewrite the queue's spool");
  }
  if (broken_ || fd_ < 0 || seq == 0) {
    behind_ = behind_ || seq != 0;
    return;
  }
  // Not flushed by itself: lost with the machine's power, the message goes again under its id,
  // and the stream keeps one copy within its duplicate window.
  const std::string record = SpoolTakenRecord(seq);
  if (WriteAll(fd_, record)) {
    size_ += record.size();
    return;
  }
  // Its disk is full: the file names a message the server took as kept, until a rewrite.
  if (!behind_) logger_.Warnf("the queue's spool {} cannot record a message the server took: its disk is full", dir_);
  behind_ = true;
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) broken_ = true;
}

}  // namespace zc::queue
