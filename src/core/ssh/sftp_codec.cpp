// The SFTP wire format: outgoing packets, incoming replies and the
// attribute records both carry, plus the remote path helpers.

#include "ssh/sftp_codec.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "corvane/results.hpp"
#include "corvane/text.hpp"
#include "ssh/failures.hpp"

namespace corvane {

// Each test is false when mode is absent, so an entry without permissions is neither a file, a
// directory nor a link.
bool SFTPAttributes::is_dir() const noexcept { return mode && S_ISDIR(*mode); }
bool SFTPAttributes::is_link() const noexcept { return mode && S_ISLNK(*mode); }
bool SFTPAttributes::is_file() const noexcept { return mode && S_ISREG(*mode); }

std::string SFTPAttributes::repr() const {
  // Absent fields print as ABSENT, and mode prints in octal, so 493 prints as "0o755".
  auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string(ABSENT); };
  std::string m(ABSENT);
  if (mode) {
    // Sixteen bytes hold "0o", the at most 11 octal digits of a 32-bit value, and the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0o%o", *mode);
    m = buf;
  }
  return "SFTPAttributes(filename=" + quoted(std::string_view(filename)) + ", size=" + num(size) +
         ", uid=" + num(uid) + ", gid=" + num(gid) + ", mode=" + m + ", atime=" + num(atime) +
         ", mtime=" + num(mtime) + ")";
}

}  // namespace corvane

namespace corvane::detail {

// ---- packets ------------------------------------------------------------------

Packet::Packet(std::uint8_t type) {
  // Zero placeholders stand for the 4-byte length and the request id around the type byte, so
  // arguments start at offset 9.
  data_.reserve(64);
  data_.append(4, '\0');  // length
  data_.push_back(static_cast<char>(type));
  data_.append(4, '\0');  // request id
}

Packet& Packet::u8(std::uint8_t v) {
  data_.push_back(static_cast<char>(v));
  return *this;
}

Packet& Packet::u32(std::uint32_t v) {
  char b[4];
  put32(b, v);
  data_.append(b, 4);
  return *this;
}

// The high half goes first, so 2^32 + 5 is written as u32 1 then u32 5.
Packet& Packet::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

// The string is length-prefixed with no terminator, so "abc" adds 7 bytes.
Packet& Packet::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  data_.append(s.data(), s.size());
  return *this;
}

// A flag is set only when all its fields are present, so uid without gid sends neither. Fields
// follow the flags word in the fixed order size, uid and gid, permissions, times.
Packet& Packet::attrs(const SFTPAttributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.mode) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  u32(flags);
  if (flags & ATTR_SIZE) u64(*a.size);
  if (flags & ATTR_UIDGID) u32(*a.uid).u32(*a.gid);
  if (flags & ATTR_PERMISSIONS) u32(*a.mode);
  if (flags & ATTR_ACMODTIME) u32(*a.atime).u32(*a.mtime);
  return *this;
}

// Every reader checks bounds before consuming and throws ProtocolError on a short body; pos moves
// only on success.
std::uint8_t Reply::u8() {
  if (pos + 1 > body.size()) throw ProtocolError("SFTP reply too short");
  return static_cast<std::uint8_t>(body[pos++]);
}

std::uint32_t Reply::u32() {
  if (pos + 4 > body.size()) throw ProtocolError("SFTP reply too short");
  std::uint32_t v = be32(body.data() + pos);
  pos += 4;
  return v;
}

// The high word is read first, matching Packet::u64.
std::uint64_t Reply::u64() {
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

// The view points into body, so it is valid only while this Reply and its body are unchanged.
std::string_view Reply::str_view() {
  std::uint32_t n = u32();
  if (pos + n > body.size()) throw ProtocolError("SFTP reply too short");
  std::string_view v(body.data() + pos, n);
  pos += n;
  return v;
}

std::string Reply::str() { return std::string(str_view()); }

// Fields are read in the order Packet::attrs writes them. Extended name and value pairs are read
// past and dropped, leaving pos after the whole record.
SFTPAttributes Reply::attrs() {
  SFTPAttributes a;
  std::uint32_t flags = u32();
  if (flags & ATTR_SIZE) a.size = u64();
  if (flags & ATTR_UIDGID) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & ATTR_PERMISSIONS) a.mode = u32();
  if (flags & ATTR_ACMODTIME) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & ATTR_EXTENDED) {
    std::uint32_t n = u32();
    for (std::uint32_t i = 0; i < n; ++i) {
      str_view();
      str_view();
    }
  }
  return a;
}

// ---- paths ----------------------------------------------------------------------

std::string normalize_remote(std::string_view path) {
  // Only backslashes change, so "a\\b//c" becomes "a/b//c" with nothing collapsed or resolved.
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string join_remote(const std::string& dir, const std::string& name) {
  // A slash is added unless dir already ends with one, so an empty dir gives "/name".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool safe_local_name(std::string_view name) {
  // A name passes only as one non-empty component, with no ".", "..", slash or NUL. Joined to a
  // directory, it names an entry directly inside it.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace corvane::detail
