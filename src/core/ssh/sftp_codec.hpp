#pragma once
// The SFTP version 3 wire format: packet types and flags, outgoing packets and
// incoming replies (with the attribute records both carry), and the remote
// path helpers.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/sftp.hpp"

namespace corvane::detail {

inline std::uint32_t be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
         std::uint32_t(u[3]);
}

inline void put32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Packet types and flags of SFTP version 3.
enum : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_READLINK = 19,
  FXP_SYMLINK = 20,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

enum : std::uint32_t {
  FXF_READ = 0x01,
  FXF_WRITE = 0x02,
  FXF_APPEND = 0x04,
  FXF_CREAT = 0x08,
  FXF_TRUNC = 0x10,
  FXF_EXCL = 0x20,
};

enum : std::uint32_t {
  ATTR_SIZE = 0x01,
  ATTR_UIDGID = 0x02,
  ATTR_PERMISSIONS = 0x04,
  ATTR_ACMODTIME = 0x08,
  ATTR_EXTENDED = 0x80000000u,
};

// An outgoing packet: length and id are filled in when it is sent.
class Packet {
 public:
  explicit Packet(std::uint8_t type);
  Packet& u8(std::uint8_t v);
  Packet& u32(std::uint32_t v);
  Packet& u64(std::uint64_t v);
  Packet& str(std::string_view s);
  Packet& attrs(const SFTPAttributes& a);
  std::string& bytes() { return data_; }

 private:
  std::string data_;
};

// An incoming reply, read field by field; a short packet throws ProtocolError.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string body;  // after type and id
  std::size_t pos = 0;

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str();
  std::string_view str_view();
  SFTPAttributes attrs();
};

// "\" -> "/", nothing else.
std::string normalize_remote(std::string_view path);
// "{dir}/{name}" without doubling a trailing "/".
std::string join_remote(const std::string& dir, const std::string& name);
// Whether a name from a remote listing is safe to use as one local path
// component: not empty, ".", "..", and without "/" or NUL.
bool safe_local_name(std::string_view name);

}  // namespace corvane::detail
