/*
 * Serves exactly one HTTP request on the loopback interface and turns it into a sign-in result.
 * start binds the port and hands the socket to a worker thread running acceptOne. The worker waits
 * on poll against both the socket and an eventfd until a shared deadline, accepts one connection,
 * and stops listening at once. It then reads the request, lets evaluateRequest choose the page and
 * the result, answers, and stores the result under lock_ for result() to copy. close() signals the
 * eventfd, joins the worker and closes the listener; serverFD_ is atomic because both threads may
 * close it.
 */
#include "auth/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <map>
#include <system_error>
#include <vector>

#include "common/file_descriptor.h"
#include "common/text.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace {

// acceptOne reads the request with one recv of at most this many bytes; evaluateRequest needs only
// the request line from it.
constexpr std::size_t kReadBufferSize = 8192;

constexpr std::string_view kFailureTitle = "Could not connect";
constexpr std::string_view kFailureSub = "Return to Capture One and try again.";
constexpr std::string_view kSuccessTitle = "Connected to Capture One";
constexpr std::string_view kSuccessLead = "You have successfully authenticated with Plinthmark.";
constexpr std::string_view kSuccessSub = "You can safely close this window and return to Capture One.";

constexpr std::string_view kAcceptFailed = "Loopback accept failed.";
constexpr std::string_view kEmptyRequest = "Empty loopback request.";
constexpr std::string_view kInvalidRequest = "Invalid loopback request.";
constexpr std::string_view kInvalidCallbackURL = "Invalid callback URL.";
constexpr std::string_view kMissingCode = "Missing authorization code.";
constexpr std::string_view kStateMismatch = "Authorization state mismatch.";

// A parameter that decides the outcome must not be named twice: with two values, which one a check
// reads is arbitrary, and a forged redirect could pair a good state with a code of its choosing.
constexpr std::string_view kSingleValued[] = {"code", "state", "error", "error_description"};

// A failed result carries no code, only the text the sign-in flow throws.
PlinthmarkOAuthLoopbackResult failure(std::string_view error) { return {false, std::nullopt, std::string(error)}; }

// Having no status, this outcome makes acceptOne close the connection without writing a reply.
PlinthmarkOAuthLoopbackOutcome unanswered(std::string_view error) { return {std::nullopt, {}, failure(error)}; }

// The same text becomes the page's lead and the result's error. An error_description from the
// service is thus both shown in the browser and thrown by authorizationCode.
PlinthmarkOAuthLoopbackOutcome refused(std::string_view lead) {
  return {400, PlinthmarkOAuthLoopback::loopbackHTML(kFailureTitle, lead, kFailureSub), failure(lead)};
}

// Splits the first line at spaces and drops empty pieces from runs of spaces. "GET
// /callback?code=a&state=b HTTP/1.1" gives three pieces, the second being the target. Without a
// CRLF, the whole text is the line.
std::vector<std::string_view> requestLinePieces(std::string_view text) {
  std::string_view line = text.substr(0, text.find("\r\n"));
  std::vector<std::string_view> pieces;
  while (!line.empty()) {
    auto end = line.find(' ');
    auto piece = line.substr(0, end);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return pieces;
}

}  // namespace

PlinthmarkOAuthLoopback::PlinthmarkOAuthLoopback() = default;

PlinthmarkOAuthLoopback::~PlinthmarkOAuthLoopback() { close(); }

PlinthmarkOAuthLoopbackOutcome PlinthmarkOAuthLoopback::evaluateRequest(std::string_view bytes,
                                                                        std::string_view expectedState) {
  if (bytes.empty()) return unanswered(kEmptyRequest);
  // Invalid UTF-8 becomes an empty view, which yields no pieces and so an unanswered
  // kInvalidRequest.
  const std::string_view text = platform::unicode::isValidUTF8(bytes) ? bytes : std::string_view();

  const auto pieces = requestLinePieces(text);
  if (pieces.size() < 2) return unanswered(kInvalidRequest);

  // Only the query matters, whatever the path.
  const auto url = platform::URL::parse("http://127.0.0.1" + std::string(pieces[1]));
  // The target is appended to a fixed origin so that URL::parse sees an absolute URL. The origin
  // itself plays no part in the checks.
  if (!url) return unanswered(kInvalidCallbackURL);

  // std::less<> lets the lookup lambda below search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> parameters;
  for (auto& item : platform::parseQueryItems(url->query().value_or(""))) {
    const bool decisive =
        std::find(std::begin(kSingleValued), std::end(kSingleValued), item.name) != std::end(kSingleValued);
    // For example, "code=a&code=b" is refused. Repeats of any other name are allowed, and the last
    // value wins through the assignment below.
    if (decisive && parameters.contains(item.name)) return refused(kInvalidCallbackURL);
    // An item with no '=' is stored with an empty value.
    parameters[std::move(item.name)] = item.value.value_or("");
  }
  auto parameter = [&](std::string_view name) -> const std::string* {
    auto it = parameters.find(name);
    return it == parameters.end() ? nullptr : &it->second;
  };

  // An error with an empty value falls through to the code and state checks. Otherwise the
  // description is shown when present, else the error code.
  if (const std::string* error = parameter("error"); error && !error->empty()) {
    const std::string* description = parameter("error_description");
    return refused(description ? *description : *error);
  }
  const std::string* code = parameter("code");
  if (!code || code->empty()) return refused(kMissingCode);
  // The flow always sends a state, and the service must send it back; a redirect without one is not ours.
  const std::string* state = parameter("state");
  // The state must match byte for byte; a missing state is refused like a wrong one.
  if (!state || *state != expectedState) return refused(kStateMismatch);

  return {200, loopbackHTML(kSuccessTitle, kSuccessLead, kSuccessSub), {true, *code, std::nullopt}};
}

// Each text goes through htmlEscape. The title appears twice: in the tab title with a suffix, and
// as the heading.
std::string PlinthmarkOAuthLoopback::loopbackHTML(std::string_view title, std::string_view lead, std::string_view sub) {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  page += common::htmlEscape(title);
  page +=
      " \u2014 Plinthmark</title></head>\n"
      "<body style=\"font-family:system-ui,sans-serif;max-width:28rem;margin:4rem auto;padding:0 1.5rem;color:#18181b;"
      "\">\n"
      "<div style=\"font-size:0.75rem;text-transform:uppercase;letter-spacing:0.12em;color:#a1a1aa;margin-bottom:1."
      "5rem;\">Plinthmark</div>\n"
      "<h1 style=\"font-size:1.5rem;\">";
  page += common::htmlEscape(title);
  page += "</h1>\n<p style=\"color:#52525b;line-height:1.5;\">";
  page += common::htmlEscape(lead);
  page += "</p>\n<p style=\"color:#52525b;line-height:1.5;\">";
  page += common::htmlEscape(sub);
  page += "</p>\n</body></html>";
  return page;
}

// Content-Length counts the page's bytes, not its characters. Connection: close tells the browser
// that nothing more follows on this socket.
std::string PlinthmarkOAuthLoopback::responseBytes(int status, std::string_view html) {
  // The reason phrase is "OK" whatever the status; browsers show the page either way.
  std::string bytes =
      "HTTP/1.1 " + std::to_string(status) +
      " OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
      "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
  bytes += html;
  return bytes;
}

std::error_code PlinthmarkOAuthLoopback::start(const std::string& expectedState, double maxWaitSeconds) {
  expectedState_ = expectedState;
  // A NaN, an infinity or anything above a day becomes 86400 s. A negative wait becomes 0, so the
  // worker times out at once.
  const double wait = std::isfinite(maxWaitSeconds) ? std::clamp(maxWaitSeconds, 0.0, 86400.0) : 86400.0;
  // expectedState_ and deadline_ are written before the thread is created, so the worker reads
  // them without a lock.
  deadline_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));

  // Reads errno when called, right after the call that failed.
  const auto lastError = [] { return std::error_code(errno, std::system_category()); };
  // Non-blocking, so close() can write its wake-up without waiting.
  wakeFD_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFD_) return lastError();
  // Close-on-exec: the browser we start next must not inherit the port and keep it bound.
  common::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return lastError();
  const int fd = socket.get();
  // A port left in TIME_WAIT by the previous attempt is ours to take again; a listener is not.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Backlog 1, since only one connection is served. On failure the local FileDescriptor closes the
  // socket, and the errno reaches loopbackFailureMessage.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    return lastError();
  }
  // The socket is handed to serverFD_ before the worker starts, because acceptOne loads it first.
  serverFD_.store(socket.release());
  try {
    worker_ = std::thread([this] { acceptOne(); });
  } catch (const std::system_error& error) {
    closeListeningSocket();
    return error.code();
  }
  return {};
}

std::optional<PlinthmarkOAuthLoopbackResult> PlinthmarkOAuthLoopback::result() const {
  // result() returns a copy taken under the lock, never a reference that the worker could
  // overwrite.
  std::lock_guard guard(lock_);
  return result_;
}

void PlinthmarkOAuthLoopback::close() {
  std::lock_guard guard(closeMutex_);
  // Signals before joining, so a worker blocked in poll sees the eventfd readable and returns
  // cancelled. The counter is never read back, so every later wait is cancelled at once.
  if (wakeFD_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFD_.get(), &one, sizeof one);
  }
  // The join is skipped when close() runs on the worker itself, because a thread cannot join
  // itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  closeListeningSocket();
}

void PlinthmarkOAuthLoopback::storeResult(PlinthmarkOAuthLoopbackResult result) {
  std::lock_guard guard(lock_);
  result_ = std::move(result);
}

// Whoever takes the socket out of serverFD_ closes it: exactly once, whichever thread gets there.
void PlinthmarkOAuthLoopback::closeListeningSocket() { common::FileDescriptor closing(serverFD_.exchange(-1)); }

// Recomputes the time left on each pass, so retries after EINTR do not extend the deadline.
// Rounding up means that 0.4 ms left polls for 1 ms instead of 0.
PlinthmarkOAuthLoopback::Wait PlinthmarkOAuthLoopback::waitFor(int fd, short events) {
  for (;;) {
    const auto remaining = deadline_ - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) return Wait::timedOut;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    pollfd watched[2] = {{fd, events, 0}, {wakeFD_.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(std::min<long long>(milliseconds, INT_MAX)));
    // A poll failure other than EINTR is treated like close(), and the worker gives up.
    if (ready < 0 && errno != EINTR) return Wait::cancelled;
    // Checked before the watched fd, so cancellation wins when both are ready at once.
    if (watched[1].revents != 0) return Wait::cancelled;
    // A poll that timed out loops back, and the check above then returns timedOut.
    if (ready > 0 && watched[0].revents != 0) return Wait::ready;
  }
}

void PlinthmarkOAuthLoopback::acceptOne() {
  const int listening = serverFD_.load();
  // close() may already have taken the socket before this thread ran; then the worker returns and
  // stores nothing.
  if (listening < 0) return;

  const Wait arrival = waitFor(listening, POLLIN);
  // Past the worker's own deadline the sign-in has given up already and reports its own time-out.
  if (arrival == Wait::timedOut) return closeListeningSocket();
  // A cancelled wait yields -1 here and is stored below as kAcceptFailed.
  common::FileDescriptor connection(arrival == Wait::ready ? ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) : -1);
  // One connection only: stop listening at once, so that a second one is refused, not left waiting.
  closeListeningSocket();
  if (!connection) return storeResult(failure(kAcceptFailed));
  const int client = connection.get();

  std::string received;
  // A cancelled wait leaves received empty, which evaluateRequest turns into an unanswered
  // kEmptyRequest. A time-out stores nothing.
  if (const Wait request = waitFor(client, POLLIN); request == Wait::ready) {
    std::vector<char> buffer(kReadBufferSize, 0);
    // A closed peer (0) or an error leaves received empty.
    const ssize_t count = ::recv(client, buffer.data(), buffer.size(), 0);
    if (count > 0) received.assign(buffer.data(), static_cast<std::size_t>(count));
  } else if (request == Wait::timedOut) {
    return;
  }

  auto outcome = evaluateRequest(received, expectedState_);
  // Outcomes without a status get no reply; the connection closes when connection goes out of
  // scope.
  if (outcome.status) sendResponse(client, *outcome.status, outcome.html);
  // The result is in place before the browser sees the connection end.
  storeResult(std::move(outcome.result));
}

// MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline. On EAGAIN the send
// waits for POLLOUT within the same deadline, and a partial send resumes where it stopped. A zero
// return, another error or a cancelled wait abandons the reply.
void PlinthmarkOAuthLoopback::sendResponse(int clientFD, int status, const std::string& html) {
  const std::string bytes = responseBytes(status, html);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a browser that has gone away must not end the host process.
    const ssize_t count = ::send(clientFD, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(clientFD, POLLOUT) != Wait::ready) return;
    } else {
      return;
    }
  }
}
