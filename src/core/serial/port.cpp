// An open serial port: termios on POSIX systems, the comm API on Windows.
// Our own layer, because the listing library refuses pseudo-terminals, which
// are what QEMU, socat and virtual ports hand out.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "corvane/serial.hpp"

#ifdef _WIN32
#include <windows.h>

#include "win32.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace corvane {

namespace {

#ifndef _WIN32
// Wraps an errno-style code in a SerialError whose text ends with the system's message, and keeps
// a std::system_error carrying the same code as its cause.
[[noreturn]] void fail(const std::string& what, int code) {
  auto cause = std::make_exception_ptr(std::system_error(code, std::system_category(), what));
  throw SerialError(what + ": " + std::system_category().message(code), cause);
}
#endif

// Runs before anything is opened, so bad settings fail without touching the device. The 5 to 8
// byte-size range also guards configure(), which uses bytesize - 5 as an index. Parity must be
// exactly one of N, E, O, M or S, and the size check matters because find() on an empty string
// would return 0 and pass.
void check_settings(int baudrate, const SerialSettings& s) {
  if (baudrate <= 0) throw SerialError("Invalid baud rate: " + std::to_string(baudrate));
  if (s.bytesize < 5 || s.bytesize > 8) throw SerialError("Invalid byte size: " + std::to_string(s.bytesize));
  if (s.parity.size() != 1 || std::string("NEOMS").find(s.parity) == std::string::npos)
    throw SerialError("Invalid parity: " + quoted(s.parity));
  if (s.stopbits != 1 && s.stopbits != 1.5 && s.stopbits != 2)
    throw SerialError("Invalid stop bits: " + repr_float(s.stopbits));
  if (s.timeout && *s.timeout < 0) throw SerialError("Invalid read timeout: " + repr_float(*s.timeout));
}

using Clock = std::chrono::steady_clock;

// Clamped at zero because a negative value passed on to wait_readable() would mean "wait forever".
// An expired deadline therefore becomes a single non-blocking look.
double seconds_left(Clock::time_point deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

#ifndef _WIN32

// Only the rates listed here are accepted; any other value throws, even if the driver could run
// it. The rates from 460800 up are compiled only when B460800 is defined.
speed_t speed_of(int baudrate) {
  switch (baudrate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
#endif
    default: throw SerialError("Unsupported baud rate: " + std::to_string(baudrate));
  }
}

// Starts from the port's current attributes made raw, then sets each framing field explicitly.
// CLOCAL ignores the modem control lines and CREAD turns on the receiver.
void configure(int fd, const std::string& device, int baudrate, const SerialSettings& s) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) fail("could not configure port " + device, errno);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // Size, parity and stop bits are cleared first, so nothing left by a previous user of the port
  // mixes with the new values.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
  tio.c_cflag &= ~CMSPAR;
#endif
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  // For example, bytesize 8 selects sizes[3], which is CS8.
  tio.c_cflag |= sizes[s.bytesize - 5];
  switch (s.parity[0]) {
    case 'E': tio.c_cflag |= PARENB; break;
    case 'O': tio.c_cflag |= PARENB | PARODD; break;
#ifdef CMSPAR
    case 'M': tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': tio.c_cflag |= PARENB | CMSPAR; break;
#else
    case 'M':
    case 'S': throw SerialError("Mark and space parity are not supported here");
#endif
    default: break;
  }
  // termios has only one or two stop bits, so 1.5 and 2 both set CSTOPB.
  if (s.stopbits != 1) tio.c_cflag |= CSTOPB;
#ifdef CRTSCTS
  if (s.rtscts) tio.c_cflag |= CRTSCTS;
  else tio.c_cflag &= ~CRTSCTS;
#endif
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (s.xonxoff) tio.c_iflag |= IXON | IXOFF;
  // Reads and writes wait in poll(), never in the driver.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed = speed_of(baudrate);
  // Input and output get the same speed, and the attributes take effect at once with TCSANOW.
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0)
    fail("could not configure port " + device, errno);
}

#endif

}  // namespace

#ifndef _WIN32

// O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK makes every
// read and write return at once, so all waiting happens in poll().
SerialPort::SerialPort(const std::string& device, int baudrate, const SerialSettings& settings)
    : device_(device), timeout_(settings.timeout) {
  check_settings(baudrate, settings);
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("could not open port " + device, errno);
  // Any failure after open() closes the descriptor before the exception goes on. handle_ is set
  // only after every step has succeeded.
  try {
    // Regular files and other non-terminals are rejected with ENOTTY.
    if (!::isatty(fd)) fail("could not open port " + device, ENOTTY);
    configure(fd, device, baudrate, settings);
    open_wake();
  } catch (...) {
    ::close(fd);
    throw;
  }
  handle_ = fd;
}

// Creates the wake pipe. close() writes to its write end, and every wait polls its read end next
// to the port.
void SerialPort::open_wake() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fail("could not open port " + device_, errno);
  wake_[0] = fds[0];
  wake_[1] = fds[1];
}

SerialPort::~SerialPort() { close(); }

// Turns false as soon as close() begins, before the handle is actually released.
bool SerialPort::is_open() const noexcept { return handle_ >= 0 && !closing_; }

// close_mu_ serializes concurrent calls, and any later call returns at the handle_ check. The wake
// byte is written before read_mu_ and write_mu_ are taken. A reader blocked in poll() holds
// read_mu_, and only the wake byte lets it return and release that lock. scoped_lock takes both
// mutexes without lock-order deadlock.
void SerialPort::close() noexcept {
  std::lock_guard c(close_mu_);
  if (handle_ < 0) return;
  closing_ = true;
  // The byte stays in the pipe: every later wait sees it at once.
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(wake_[1]), &byte, 1);
  std::scoped_lock g(read_mu_, write_mu_);
  ::close(static_cast<int>(handle_));
  ::close(static_cast<int>(wake_[0]));
  ::close(static_cast<int>(wake_[1]));
  handle_ = -1;
  wake_[0] = wake_[1] = -1;
}

namespace {

// Waits for `events` on the port or for close()'s wake-up; true when the
// port is ready (or hung up: the next read or write reports that).
bool wait_port(int fd, int wake, short events, int ms, const std::string& what) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, ms);
    if (r > 0) {
      // The wake-up is checked first, so a closing port reports "not ready" even when data is also
      // waiting.
      if (p[1].revents) return false;
      if (p[0].revents & POLLNVAL) fail(what, EBADF);
      return true;
    }
    // Zero ready descriptors means the time-out ran out.
    if (r == 0) return false;
    if (errno != EINTR) fail(what, errno);
  }
}

}  // namespace

bool SerialPort::wait_readable(double seconds) {
  if (closing_) return false;
  // Rounds up to whole milliseconds, so 0.0004 s waits 1 ms instead of becoming a zero poll that
  // returns at once. Any negative value becomes -1, which waits without limit.
  int ms = seconds < 0 ? -1 : static_cast<int>(std::ceil(seconds * 1000.0));
  return wait_port(static_cast<int>(handle_), static_cast<int>(wake_[0]), POLLIN, ms,
                   "read from " + device_ + " failed");
}

// Appends at most 4096 bytes per call to rx_. It returns false when nothing is available yet, and
// throws on a real error or end of input.
bool SerialPort::fill() {
  char buf[4096];
  ssize_t n = ::read(static_cast<int>(handle_), buf, sizeof buf);
  if (n > 0) {
    rx_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  // A pty whose other end is closed reads EIO; a device that went away, 0.
  fail("read from " + device_ + " failed", n < 0 ? errno : EIO);
}

// Loops until every byte has been accepted, moving on after each partial write, and on success
// returns bytes.size(). When the driver is full it waits for POLLOUT with no limit. A close()
// wakes that wait, and the closing_ check on the next pass then throws.
std::size_t SerialPort::write(std::string_view bytes) {
  std::lock_guard g(write_mu_);
  if (!is_open()) throw SerialError(device_ + " is not open.");
  int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (closing_) throw SerialError(device_ + " was closed during the write.");
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_port(fd, static_cast<int>(wake_[0]), POLLOUT, -1, "write to " + device_ + " failed");
      continue;
    }
    fail("write to " + device_ + " failed", n < 0 ? errno : EIO);
  }
  return done;
}

#else  // _WIN32: overlapped I/O, so a read may wait while another thread writes.

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The message comes from FormatMessage: the C++ runtime's text for Windows
// error codes is not always the system's.
[[noreturn]] void fail_last(const std::string& what) {
  // The error code is read first, before any other call can overwrite it.
  DWORD code = ::GetLastError();
  auto cause = std::make_exception_ptr(std::system_error(static_cast<int>(code), std::system_category(), what));
  throw SerialError(what + ": " + win32::error_text(code), cause);
}

// A manual-reset event for one overlapped operation, closed on scope exit.
struct OverlappedEvent {
  OVERLAPPED ov{};
  explicit OverlappedEvent(const std::string& what) {
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) fail_last(what);
  }
  OverlappedEvent(const OverlappedEvent&) = delete;
  OverlappedEvent& operator=(const OverlappedEvent&) = delete;
  // The event must outlive its operation. Every user waits for completion with
  // GetOverlappedResult(..., TRUE) before this runs.
  ~OverlappedEvent() { ::CloseHandle(ov.hEvent); }
};

// Returns the number of bytes in the driver's input queue, or 0 if the query fails. The call also
// clears any pending comm error.
std::size_t waiting_bytes(HANDLE h) {
  COMSTAT st{};
  DWORD errors = 0;
  return ::ClearCommError(h, &errors, &st) ? st.cbInQue : 0;
}

// Waits for an overlapped operation or for close()'s wake-up event; returns
// the bytes moved. A negative timeout waits without limit; on a time-out or
// a wake-up the operation is cancelled.
DWORD finish_overlapped(HANDLE h, OVERLAPPED& ov, HANDLE wake, double seconds, const std::string& what) {
  DWORD ms = seconds < 0 ? INFINITE : static_cast<DWORD>(std::ceil(seconds * 1000.0));
  DWORD moved = 0;
  HANDLE waits[2] = {ov.hEvent, wake};
  // Anything other than the operation's own event firing cancels the operation: a wake-up, a
  // time-out or a failed wait.
  if (::WaitForMultipleObjects(2, waits, FALSE, ms) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
  // Waiting here (TRUE) ensures a cancelled operation has really finished before the OVERLAPPED
  // and the caller's buffer go out of scope.
  if (!::GetOverlappedResult(h, &ov, &moved, TRUE)) {
    // A cancelled operation is not an error: whatever it had moved before the cancel is returned.
    if (::GetLastError() == ERROR_OPERATION_ABORTED) return moved;
    fail_last(what);
  }
  return moved;
}

}  // namespace

SerialPort::SerialPort(const std::string& device, int baudrate, const SerialSettings& s)
    : device_(device), timeout_(s.timeout) {
  check_settings(baudrate, s);
  // Adds the "\\.\" device prefix unless it is already there, so "COM10" opens as "\\.\COM10".
  std::string path = device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
  // Share mode 0 opens the port exclusively. FILE_FLAG_OVERLAPPED lets a read wait while another
  // thread writes.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_last("could not open port " + device);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) {
    ::CloseHandle(h);
    fail_last("could not configure port " + device);
  }
  dcb.BaudRate = static_cast<DWORD>(baudrate);
  dcb.ByteSize = static_cast<BYTE>(s.bytesize);
  switch (s.parity[0]) {
    case 'E': dcb.Parity = EVENPARITY; break;
    case 'O': dcb.Parity = ODDPARITY; break;
    case 'M': dcb.Parity = MARKPARITY; break;
    case 'S': dcb.Parity = SPACEPARITY; break;
    default: dcb.Parity = NOPARITY; break;
  }
  // The driver checks parity only when a parity mode other than none was chosen.
  dcb.fParity = dcb.Parity != NOPARITY;
  // Any stop-bit value other than 1 or 1.5 becomes two, relying on check_settings() having allowed
  // only 1, 1.5 and 2.
  dcb.StopBits = s.stopbits == 1 ? ONESTOPBIT : s.stopbits == 1.5 ? ONE5STOPBITS : TWOSTOPBITS;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = s.rtscts;
  // Settings a previous user of the port may have left behind: DSR handshakes
  // would block I/O, and abort-on-error would fail every read after one
  // framing error until the error is cleared.
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fNull = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fRtsControl = s.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutX = dcb.fInX = s.xonxoff;
  // Reads return at once with what is waiting; the waiting is ours.
  COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
  if (!::SetCommState(h, &dcb) || !::SetCommTimeouts(h, &t)) {
    ::CloseHandle(h);
    fail_last("could not configure port " + device);
  }
  ::SetCommMask(h, EV_RXCHAR);
  try {
    open_wake();
  } catch (...) {
    ::CloseHandle(h);
    throw;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

// The event is manual-reset, so once close() sets it, it stays set for every later wait.
void SerialPort::open_wake() {
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!e) fail_last("could not open port " + device_);
  wake_[0] = reinterpret_cast<std::intptr_t>(e);
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::is_open() const noexcept { return handle_ != -1 && !closing_; }

// Same order as on POSIX: mark closing, signal the wake event, then take both I/O locks so no read
// or write is still using the handle when it is closed.
void SerialPort::close() noexcept {
  std::lock_guard c(close_mu_);
  if (handle_ == -1) return;
  closing_ = true;
  // The event stays set: every later wait sees it at once.
  ::SetEvent(as_handle(wake_[0]));
  std::scoped_lock g(read_mu_, write_mu_);
  ::CloseHandle(as_handle(handle_));
  ::CloseHandle(as_handle(wake_[0]));
  handle_ = -1;
  wake_[0] = -1;
}

// Returns true at once when bytes are already queued. Otherwise it waits for an arrival event, a
// wake-up or the time-out.
bool SerialPort::wait_readable(double seconds) {
  if (closing_) return false;
  HANDLE h = as_handle(handle_);
  if (waiting_bytes(h) > 0) return true;
  OverlappedEvent event("read from " + device_ + " failed");
  OVERLAPPED& ov = event.ov;
  DWORD mask = 0;
  bool ready = false;
  // Immediate success means the event had already happened.
  if (::WaitCommEvent(h, &mask, &ov)) ready = true;
  else if (::GetLastError() == ERROR_IO_PENDING) {
    DWORD ms = seconds < 0 ? INFINITE : static_cast<DWORD>(std::ceil(seconds * 1000.0));
    DWORD moved = 0;
    HANDLE waits[2] = {ov.hEvent, as_handle(wake_[0])};
    // Bytes that arrived between the first look and the wait raise no event.
    if (waiting_bytes(h) > 0 || ::WaitForMultipleObjects(2, waits, FALSE, ms) == WAIT_OBJECT_0) ready = true;
    // A pending wait is cancelled on a time-out or wake-up, or when the queue check made the
    // result true before the event fired. GetOverlappedResult then waits until the cancel has
    // taken effect.
    if (!ready || !HasOverlappedIoCompleted(&ov)) ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &moved, TRUE);
  } else {
    fail_last("read from " + device_ + " failed");
  }
  return ready;
}

// With the read time-outs set in the constructor, ReadFile returns whatever is queued, possibly
// nothing. In that case fill() returns false.
bool SerialPort::fill() {
  HANDLE h = as_handle(handle_);
  char buf[4096];
  OverlappedEvent event("read from " + device_ + " failed");
  DWORD n = 0;
  if (!::ReadFile(h, buf, sizeof buf, &n, &event.ov)) {
    if (::GetLastError() != ERROR_IO_PENDING) fail_last("read from " + device_ + " failed");
    n = finish_overlapped(h, event.ov, as_handle(wake_[0]), -1.0, "read from " + device_ + " failed");
  } else if (!::GetOverlappedResult(h, &event.ov, &n, FALSE)) {
    fail_last("read from " + device_ + " failed");
  }
  rx_.append(buf, n);
  return n > 0;
}

std::size_t SerialPort::write(std::string_view bytes) {
  std::lock_guard g(write_mu_);
  if (!is_open()) throw SerialError(device_ + " is not open.");
  HANDLE h = as_handle(handle_);
  std::size_t done = 0;
  // WriteFile takes at most a DWORD's worth; a large buffer goes in pieces.
  while (done < bytes.size()) {
    if (closing_) throw SerialError(device_ + " was closed during the write.");
    OverlappedEvent event("write to " + device_ + " failed");
    // Each pass sends at most 1u << 20 = 1048576 bytes, so a 3 MiB buffer takes three WriteFile
    // calls.
    auto chunk = static_cast<DWORD>((std::min<std::size_t>)(bytes.size() - done, 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &n, &event.ov)) {
      if (::GetLastError() != ERROR_IO_PENDING) fail_last("write to " + device_ + " failed");
      n = finish_overlapped(h, event.ov, as_handle(wake_[0]), -1.0, "write to " + device_ + " failed");
    } else if (!::GetOverlappedResult(h, &event.ov, &n, FALSE)) {
      fail_last("write to " + device_ + " failed");
    }
    // Zero bytes while closing means close()'s wake-up cancelled the write.
    if (n == 0 && closing_) throw SerialError(device_ + " was closed during the write.");
    if (n == 0) throw SerialError("write to " + device_ + " failed: the port took no bytes");
    done += n;
  }
  return done;
}

#endif

// ---- reading, the same on every system ------------------------------------

std::size_t SerialPort::take(std::string& out, std::size_t max_bytes) {
  // Moves up to max_bytes from the front of rx_ onto the end of out and returns how many moved.
  // max_bytes 0 moves nothing.
  std::size_t n = std::min(max_bytes, rx_.size());
  out.append(rx_, 0, n);
  rx_.erase(0, n);
  return n;
}

// Waits only when nothing is buffered. Buffered bytes are returned without touching the port. With
// no timeout it waits without limit. With timeout 0 it looks once. A time-out or close returns an
// empty string.
std::string SerialPort::read(std::size_t max_bytes) {
  std::lock_guard g(read_mu_);
  if (!is_open()) throw SerialError(device_ + " is not open.");
  std::string out;
  if (rx_.empty() && wait_readable(timeout_ ? *timeout_ : -1.0))
    fill();
  take(out, max_bytes);
  return out;
}

std::string SerialPort::read_line() {
  std::lock_guard g(read_mu_);
  if (!is_open()) throw SerialError(device_ + " is not open.");
  // The deadline is fixed once, so the total wait across several fills stays within the timeout.
  // value_or(0.0) matters only when a timeout is set.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeout_.value_or(0.0)));
  // Remembers how far rx_ was already searched, so each pass looks for '\n' only in newly arrived
  // bytes.
  std::size_t scanned = 0;
  while (!closing_) {
    auto lf = rx_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string out;
      take(out, lf + 1);
      return out;
    }
    scanned = rx_.size();
    double wait = timeout_ ? seconds_left(deadline) : -1.0;
    // With no timeout, the loop goes on until a newline arrives or the port closes. With a
    // timeout, it ends once the deadline has passed.
    if (!wait_readable(wait) || !fill()) {
      if (timeout_ && seconds_left(deadline) <= 0.0) break;
    }
  }
  // On a time-out or close, whatever was received is returned without a newline. For example, with
  // timeout 1.0 and "ab" buffered, the call returns "ab" after one second.
  std::string out;
  take(out, rx_.size());
  return out;
}

}  // namespace corvane
