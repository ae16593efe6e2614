/*
 * Lets a second run find the first through a Unix socket in a private per-user folder. The socket
 * is named from a SHA-256 of the normalized preferences path. The serving run takes an exclusive
 * flock on a lock file, removes any socket left behind, and listens; acceptLoop then answers one
 * connection at a time on its own thread. Each exchange is one JSON object per side, ended by a
 * newline, read within a deadline, and only with a peer whose uid matches. The destructor writes
 * to stopPipe_ to wake a blocked poll, joins the thread, and unlinks the socket before the lock
 * descriptor closes.
 */
#include "host/page/running_page.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/file_descriptor.h"
#include "common/xdg.h"
#include "host/core/hex.h"
#include "host/core/host_error.h"
#include "platform/crypto.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// A request names photos; a few thousand paths fit many times over.
constexpr std::size_t kMessageLimit = 4 * 1024 * 1024;
// Seconds a connected client has to send its whole request before it is dropped.
constexpr double kReadRequest = 5;
// The answer may wait for the running page to look at the photos it is handed.
constexpr double kReadAnswer = 30;

// A folder only this user can enter: made 0700 when missing, refused when it is anything else.
bool privateFolder(const fs::path& folder) {
  std::error_code error;
  // Errors are ignored here; a parent folder that cannot be made makes mkdir fail below.
  fs::create_directories(folder.parent_path(), error);
  // An existing entry is accepted at this point only because lstat checks it next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0) return false;
  // lstat does not follow links, so a symlink to a folder is refused. Any group or other
  // permission bit set refuses the folder too.
  return S_ISDIR(facts.st_mode) && facts.st_uid == ::geteuid() && (facts.st_mode & 077) == 0;
}

sockaddr_un addressOf(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating NUL as well. This relies on the length check in meetingPlace, which
  // keeps the path shorter than sun_path.
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  return address;
}

// Whether the process at the other end runs as this user.
bool peerIsMe(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// Reads until the peer's end of input, a line's end or the deadline; none on a time-out or a message
// beyond the limit.
std::optional<std::string> readMessage(common::Clock& clock, int fd, double timeout, int stopFd = -1) {
  const double deadline = clock.steadySeconds() + timeout;
  std::string text;
  char buffer[4096];
  for (;;) {
    // Milliseconds left, rounded up, so 0.4 ms left still polls for 1 ms instead of giving up
    // early.
    const double left = std::ceil((deadline - clock.steadySeconds()) * 1000);
    if (left <= 0) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // When stopFd becomes readable, the read is abandoned, which lets the destructor end a read
    // that is in progress.
    if (ready <= 0 || (stopFd >= 0 && fds[1].revents != 0)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The peer closed its end, so whatever has arrived so far is the message, even without a
    // newline.
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Anything after the first newline is dropped.
    if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    // Checked after appending, so a message may reach up to one buffer past the limit before it is
    // refused.
    if (text.size() > kMessageLimit) return std::nullopt;
  }
}

bool sendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string line(const nlohmann::json& message) {
  // Indent -1 gives one line, because JSON escapes newlines inside strings, so the newline that
  // ends the line marks the message's end. Invalid UTF-8 is replaced instead of making dump throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::optional<MeetingPlace> meetingPlace(const fs::path& preferencesFolder) {
  std::optional<fs::path> base;
  // Only an absolute runtime folder is used; otherwise the XDG state folder is.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    base = fs::path(runtime);
  } else {
    base = common::xdg::base(common::xdg::Kind::state);
  }
  if (!base) return std::nullopt;
  const fs::path folder = *base / "plinthmark";
  if (!privateFolder(folder)) return std::nullopt;
  // Normalizing lexically makes "a/./b" and "a/b" meet at the same socket.
  const auto digest = platform::crypto::sha256(preferencesFolder.lexically_normal().string());
  const std::string name = "ui-" + lowerHex(digest.data(), 8);
  MeetingPlace place{folder / (name + ".sock"), folder / (name + ".lock")};
  // The path and its NUL must fit in sun_path, which addressOf copies into without checking.
  if (place.socket.native().size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return place;
}

std::unique_ptr<PageHandOver> PageHandOver::take(const MeetingPlace& place, common::Clock& clock) {
  // O_NOFOLLOW refuses a lock file that is a symlink.
  common::FileDescriptor lock(::open(place.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) throw HostError("Cannot open " + place.lock.string() + ": " + std::strerror(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means a live run holds the lock, so the caller asks that run instead.
    if (errno == EWOULDBLOCK) return nullptr;
    throw HostError("Cannot lock " + place.lock.string() + ": " + std::strerror(errno));
  }
  // Left by a run that is gone: the lock was free.
  ::unlink(place.socket.c_str());
  common::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = addressOf(place.socket);
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    throw HostError("Cannot listen on " + place.socket.string() + ": " + std::strerror(errno));
  }
  return std::unique_ptr<PageHandOver>(new PageHandOver(place, clock, std::move(lock), std::move(listener)));
}

PageHandOver::PageHandOver(MeetingPlace place, common::Clock& clock, common::FileDescriptor lock,
                           common::FileDescriptor listener)
    : place_(std::move(place)),
      clock_(clock),
      lockFd_(std::move(lock)),
      listenFd_(std::move(listener)),
      stopPipe_(common::Pipe::open(O_CLOEXEC | O_NONBLOCK)) {
  if (!stopPipe_) throw HostError("Cannot make a pipe for the page.");
}

PageHandOver::~PageHandOver() {
  // Wakes both the accept poll and any read that is in progress. The result is ignored.
  [[maybe_unused]] const auto ignored = ::write(stopPipe_.write.get(), "x", 1);
  // Only joinable once serve has started the thread.
  if (thread_.joinable()) thread_.join();
  // Removed before the lock goes (a member declared before the other descriptors, so closed after
  // them), so that the next run never finds a socket nobody listens on.
  ::unlink(place_.socket.c_str());
}

void PageHandOver::serve(Answer answer) {
  answer_ = std::move(answer);
  thread_ = std::thread([this] { acceptLoop(); });
}

void PageHandOver::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stopPipe_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    common::FileDescriptor client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A peer running as another user is closed without any reply.
    if (!client || !peerIsMe(client.get())) continue;
    const auto text = readMessage(clock_, client.get(), kReadRequest, stopPipe_.read.get());
    if (!text) continue;
    nlohmann::json reply;
    try {
      // With exceptions turned off, bad JSON parses to a discarded value, which the object check
      // turns into an error reply.
      const auto request = nlohmann::json::parse(*text, nullptr, false);
      if (!request.is_object()) throw HostError("The request is not a JSON object.");
      reply = answer_(request);
    } catch (const std::exception& e) {
      // Any exception from answer_ also comes back to the asker as {"error": ...}, and the loop
      // goes on.
      reply = {{"error", e.what()}};
    }
    // A failed send is ignored, because the client is closed either way.
    sendAll(client.get(), line(reply));
  }
}

nlohmann::json askRunningPage(const MeetingPlace& place, const nlohmann::json& request, common::Clock& clock) {
  const sockaddr_un address = addressOf(place.socket);
  common::FileDescriptor connection;
  // The one that holds the lock listens a moment after it takes it.
  for (int tries = 0;; ++tries) {
    common::FileDescriptor attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt && ::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      connection = std::move(attempt);
      break;
    }
    // ENOENT or ECONNREFUSED means the holder may not be listening yet; 21 attempts 0.1 s apart
    // wait about 2 s. Any other error fails at once.
    if (tries == 20 || (errno != ENOENT && errno != ECONNREFUSED)) {
      throw HostError("Another plinthmark ui is running but does not answer at " + place.socket.string() + " (" +
                      std::strerror(errno) + "). Stop it, or wait for it to end.");
    }
    clock.sleepFor(0.1);
  }
  if (!peerIsMe(connection.get())) {
    throw HostError(place.socket.string() + " is served by another user's program; nothing was sent to it.");
  }
  if (!sendAll(connection.get(), line(request))) throw HostError("The running plinthmark ui closed the connection.");
  ::shutdown(connection.get(), SHUT_WR);
  const auto text = readMessage(clock, connection.get(), kReadAnswer);
  const auto reply = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!reply.is_object()) throw HostError("The running plinthmark ui did not answer.");
  // An error string in the reply is raised here as a HostError carrying that text.
  if (reply.contains("error") && reply["error"].is_string()) throw HostError(reply["error"].get<std::string>());
  return reply;
}

}  // namespace host
