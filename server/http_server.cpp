/*
 * Runs an HTTP/1.1 server on Boost.Asio, over plain TCP or TLS, with one io thread that owns the
 * sockets and connection bookkeeping and a fixed pool of Workers that run the routes. Each
 * Connection goes around a loop: it reads a head, checks and routes it, and takes the body, either
 * whole on the io thread or piece by piece from a worker. It then runs the route on a worker,
 * sends the answer whole or streams it, and finally either reads the next request or shuts down
 * and drains. A worker that needs the socket posts the step to the io thread through onIo and
 * blocks until the io thread reports back. Untrusted connections are counted against a budget, and
 * idle ones are closed oldest first to make room. stop closes waiting connections, lets queued
 * jobs finish, then closes the rest.
 */
#include "server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// This is the size of one TLS read; four times it (64 KiB) is the most body that one feed takes.
constexpr std::size_t kReadSize = 16 * 1024;

// A fixed set of threads that run routes, one job after another.
class Workers {
 public:
  // No thread runs until start is called.
  explicit Workers(std::size_t count) : count_(count) {}
  ~Workers() { shutdown(); }

  void start() {
    for (std::size_t i = 0; i < count_; ++i) threads_.emplace_back([this] { work(); });
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // Runs what is queued, then joins.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Each job runs with the lock released, so that post and other workers are not held up while
      // it runs.
      wake_.wait(lock, [&] { return !jobs_.empty() || done_; });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::size_t count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

class Connection;

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(Limits limits) : limits(limits), workers(limits.workers) {}

  Limits limits;
  Routes routes;
  HttpServer* owner = nullptr;
  // The concurrency hint of 1 matches the single ioThread that runs this context.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  std::unique_ptr<asio::ssl::context> tls;
  Workers workers;
  std::thread ioThread;
  std::atomic<bool> started{false}, stopped{false};
  // stop fulfils this promise when it ends, and wait blocks on the shared future until then.
  std::promise<void> down;
  std::shared_future<void> downFuture = down.get_future().share();
  // This serialises stop callers: a second caller waits until the first has finished, then returns
  // on stopped.
  std::mutex stopMutex;

  // The io thread's alone.
  bool stopping = false;
  // These pointers do not keep connections alive; the shared_ptrs captured by pending handlers do.
  // close removes a connection from this set.
  std::set<Connection*> open;
  std::list<Connection*> idleUntrusted;  // oldest idle first
  // This counts every untrusted open connection, busy or idle, but makeRoom can close only the
  // idle ones.
  std::size_t untrusted = 0;
  // One buffer serves every plain connection: only the io thread reads, and each read is copied
  // into in_ at once.
  std::vector<char> readBuffer = std::vector<char>(64 * 1024);

  // This is atomic so that connections() can read it from any thread. admit increments it and
  // close decrements it.
  std::atomic<std::size_t> openCount{0};
  std::atomic<std::uint64_t> fullHandshakes{0}, resumedHandshakes{0};

  void accept();
  void admit(tcp::socket socket);
  // Closes untrusted connections idle longest, but `keep`, while there are more than the budget.
  void makeRoom(Connection* keep);
};

namespace {

class Connection final : public std::enable_shared_from_this<Connection>, public Exchange {
 public:
  // The descriptor is kept for Sink::is_writable's recv. no_delay sends small answer writes
  // without waiting to fill a segment.
  Connection(HttpServer::Impl& server, tcp::socket socket) : server_(server), timer_(server.io) {
    error_code ignored;
    remote_ = socket.remote_endpoint(ignored).address().to_string(ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    fd_ = socket.native_handle();
    if (server_.tls) {
      tls_.emplace(std::move(socket), *server_.tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  // The connection is listed as idle before any handshake, so makeRoom can already close it. A TLS
  // handshake must finish within the head limit.
  void start() {
    server_.open.insert(this);
    ++server_.untrusted;
    becomeIdle();
    if (!tls_) return readHead();
    arm(Clock::now() + server_.limits.head);
    tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const error_code& error) {
      self->disarm();
      if (error) {
        if (self->server_.owner->tlsFailed) {
          std::string why = self->timedOut_
                                ? "no handshake within " + std::to_string(self->server_.limits.head.count()) + " ms"
                            : error == asio::error::eof || error == asio::ssl::error::stream_truncated
                                ? "the client closed the connection"
                                : error.message();
          self->server_.owner->tlsFailed(self->remote_, why);
        }
        return self->close();
      }
      // OpenSSL's SSL_session_reused tells a resumed session from a full handshake for the
      // counters.
      ++(SSL_session_reused(self->tls_->native_handle()) ? self->server_.resumedHandshakes
                                                         : self->server_.fullHandshakes);
      self->readHead();
    });
  }

  void closeAfterResponse() override { closing_ = true; }
  void reset() override { reset_ = true; }
  // A connection leaves the untrusted count at most once, and becomeIdle never lists it again
  // afterwards.
  void trust() override {
    if (trusted_) return;
    trusted_ = true;
    --server_.untrusted;
  }

  // On the io thread: ends the connection when it only waits for a request, or for a body.
  void stopIfWaiting() {
    // Closing the socket makes the pending wait or read fail, and its handler then calls close.
    if (waiting_) closeSocket();
  }

  // Repeated calls do nothing. The object itself lives on until the last handler that holds a
  // shared_ptr to it has run.
  void close() {
    if (closed_) return;
    closed_ = true;
    disarm();
    leaveIdle();
    if (!trusted_) --server_.untrusted;
    server_.open.erase(this);
    --server_.openCount;
    closeSocket();
  }

 private:
  using Done = std::function<void(bool)>;

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  void closeSocket() {
    error_code ignored;
    // Zero linger makes close send a reset instead of the normal end of stream.
    if (reset_) {
      socket().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    socket().close(ignored);
  }

  void becomeIdle() {
    if (trusted_ || idle_) return;
    idle_ = true;
    // Appending keeps the oldest idle connection at the front. The saved list iterator stays
    // valid, so leaveIdle can remove the entry directly.
    idlePlace_ = server_.idleUntrusted.insert(server_.idleUntrusted.end(), this);
  }
  void leaveIdle() {
    if (!idle_) return;
    idle_ = false;
    server_.idleUntrusted.erase(idlePlace_);
  }

  void arm(Clock::time_point deadline) {
    timedOut_ = false;
    timer_.expires_at(deadline);
    // Each arm and disarm changes armed_, so a timer that fires after it was replaced or cancelled
    // sees a different number and does nothing. A timeout closes the socket, which makes the
    // pending operation fail.
    timer_.async_wait([self = shared_from_this(), armed = ++armed_](const error_code& error) {
      // A deadline that passed just as its wait ended is no longer this wait's.
      if (error || armed != self->armed_) return;
      self->timedOut_ = true;
      error_code ignored;
      self->socket().cancel(ignored);
      self->socket().close(ignored);
    });
  }

  void disarm() {
    ++armed_;
    timer_.cancel();
  }

  // Reads what the client has sent into in_, waiting until `deadline`; false at its end, on an
  // error, or when the deadline passed.
  void fill(Clock::time_point deadline, Done done) {
    if (closed_) return done(false);
    arm(deadline);
    waiting_ = true;
    auto self = shared_from_this();
    if (tls_) {
      tlsBuffer_.resize(kReadSize);
      tls_->async_read_some(asio::buffer(tlsBuffer_),
                            [self, done = std::move(done)](const error_code& error, std::size_t n) {
                              self->waiting_ = false;
                              self->disarm();
                              if (error || n == 0) return done(false);
                              self->in_.append(self->tlsBuffer_.data(), n);
                              done(true);
                            });
      return;
    }
    // Waiting takes no buffer: an idle connection costs its socket alone.
    plain_->async_wait(tcp::socket::wait_read, [self, done = std::move(done)](const error_code& error) {
      self->waiting_ = false;
      self->disarm();
      // timedOut_ catches a wait that ended just as the deadline closed the socket.
      if (error || self->timedOut_) return done(false);
      error_code readError;
      self->plain_->non_blocking(true, readError);
      auto& buffer = self->server_.readBuffer;
      const std::size_t n = self->plain_->read_some(asio::buffer(buffer), readError);
      // A spurious readiness waits again under a fresh read deadline, not the caller's deadline.
      if (readError == asio::error::would_block) return self->fill(Clock::now() + self->server_.limits.read, done);
      if (readError || n == 0) return done(false);
      self->in_.append(buffer.data(), n);
      done(true);
    });
  }

  // The shared_ptr to the bytes is captured in the handler, so the buffer outlives the
  // asynchronous write.
  void write(std::shared_ptr<std::string> bytes, Done done) {
    if (closed_) return done(false);
    arm(Clock::now() + server_.limits.write);
    auto handler = [self = shared_from_this(), bytes, done = std::move(done)](const error_code& error, std::size_t) {
      self->disarm();
      done(!error);
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(*bytes), std::move(handler));
    } else {
      asio::async_write(*plain_, asio::buffer(*bytes), std::move(handler));
    }
  }

  // Calls `start` on the io thread and waits, on a worker, for what it reports.
  bool onIo(const std::function<void(Done)>& start) {
    std::promise<bool> result;
    auto future = result.get_future();
    asio::post(server_.io, [&] { start([&](bool ok) { result.set_value(ok); }); });
    return future.get();
  }

  // Resets all per-request state before anything is read. makeRoom may then close other idle
  // untrusted connections, but never this one.
  void readHead() {
    if (server_.stopping) return close();
    request_ = Request{};
    response_ = Response{};
    closing_ = false;
    route_ = nullptr;
    headStarted_ = false;
    becomeIdle();
    server_.makeRoom(this);
    if (!closed_) continue_head();
  }

  void continue_head() {
    // An empty line or two before a request is tolerated, as clients may send them after a body.
    while (in_.size() >= 2 && in_[0] == '\r' && in_[1] == '\n') in_.erase(0, 2);
    // end + 4 is the size of the head including its blank line. With maxHead at 8192, a head that
    // ends at 9000 bytes, or 9000 bytes with no end yet, both get 431.
    const auto end = in_.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= server_.limits.maxHead) return onHead(end + 4);
    if ((end == std::string::npos ? in_.size() : end + 4) > server_.limits.maxHead) {
      leaveIdle();
      return refuse(431, "The request's head is larger than this server reads.");
    }
    // The head deadline starts at the first byte and is not extended by later reads, so a head
    // sent slowly still ends at limits.head. Before any byte arrives, the idle limit applies.
    if (!in_.empty() && !headStarted_) {
      headStarted_ = true;
      headDeadline_ = Clock::now() + server_.limits.head;
    }
    const auto deadline = headStarted_ ? headDeadline_ : Clock::now() + server_.limits.idle;
    fill(deadline, [self = shared_from_this()](bool ok) {
      if (!ok) return self->close();
      self->continue_head();
    });
  }

  void onHead(std::size_t size) {
    leaveIdle();
    request_.exchange = this;
    request_.remote_addr = remote_;
    // Only the head's bytes are parsed. What follows in in_ is the body or a pipelined request.
    const HeadProblem problem = parseHead(std::string_view(in_).substr(0, size), request_);
    in_.erase(0, size);
    if (problem.status != 0) return refuse(problem.status, problem.why);
    HttpServer& owner = *server_.owner;
    try {
      // screen can answer before any route is found. An unread body would otherwise be taken for
      // the next request, so the connection then closes.
      if (owner.screen && !owner.screen(request_, response_)) {
        if (request_.hasBody()) closing_ = true;
        return send();
      }
    } catch (...) {
      return fail(std::current_exception());
    }
    // Also fills request_.matches for the route that is found.
    route_ = server_.routes.find(request_);
    if (route_ == nullptr) {
      if (request_.hasBody()) closing_ = true;
      return refuse(404, "Nothing is here.");
    }
    limit_ = route_->bodyLimit.value_or(server_.limits.bodyLimit);
    // Only a declared length can be refused here; a chunked body is measured as it is read.
    if (request_.contentLength && *request_.contentLength > limit_) {
      closing_ = true;
      return refuse(413, "The request's body is larger than this address takes.");
    }
    decoder_ = request_.chunked ? BodyDecoder::ofChunks() : BodyDecoder::ofLength(request_.contentLength.value_or(0));
    const auto expect = request_.header("Expect");
    // 100 Continue goes out only when a body is expected, before either kind of route starts
    // reading it.
    if (expect && sameName(*expect, "100-continue") && request_.hasBody()) {
      return write(std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n"),
                   [self = shared_from_this()](bool ok) {
                     if (!ok) return self->close();
                     self->takeBody();
                   });
    }
    takeBody();
  }

  void takeBody() {
    if (route_->reading) return dispatch();
    readBody();
  }

  // How much more of a body to take at once: up to one byte past the cap, which shows it is over.
  std::size_t room(std::uint64_t taken) const {
    if (taken > limit_) return 0;
    const std::uint64_t left = limit_ - taken;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left == UINT64_MAX ? left : left + 1, kReadSize * 4));
  }

  // The whole body of a route that takes it whole, never past its cap.
  void readBody() {
    const auto state = decoder_.feed(in_, request_.body, room(request_.body.size()));
    // This is true only once the extra byte that room allows has arrived.
    if (request_.body.size() > limit_) {
      closing_ = true;
      return refuse(413, "The request's body is larger than this address takes.");
    }
    if (state == BodyDecoder::State::done) return dispatch();
    if (state == BodyDecoder::State::malformed) {
      closing_ = true;
      return refuse(400, "The request's chunks are malformed.");
    }
    fill(Clock::now() + server_.limits.read, [self = shared_from_this()](bool ok) {
      if (!ok) return self->close();
      self->readBody();
    });
  }

  // Reads the body for a route that takes it piece by piece; on a worker.
  bool readPieces(const ContentReceiver& consume) {
    std::string piece;
    for (;;) {
      piece.clear();
      const auto state = decoder_.feed(in_, piece, room(delivered_));
      if (!piece.empty()) {
        // The byte past the cap goes to the route too, so that it can say the body is too large.
        delivered_ += piece.size();
        if (!consume(piece.data(), piece.size()) || delivered_ > limit_) return false;
        continue;
      }
      if (state == BodyDecoder::State::done) return true;
      if (state == BodyDecoder::State::malformed) return false;
      auto self = shared_from_this();
      if (!onIo([self](Done done) { self->fill(Clock::now() + self->server_.limits.read, std::move(done)); }))
        return false;
    }
  }

  void dispatch() {
    delivered_ = 0;
    // The captured shared_ptr keeps the connection alive while the job waits in the queue.
    server_.workers.post([self = shared_from_this()] { self->run(); });
  }

  // On a worker.
  void run() {
    HttpServer& owner = *server_.owner;
    try {
      if (route_->reading) {
        const ContentReader reader = [this](const ContentReceiver& consume) { return readPieces(consume); };
        route_->reading(request_, response_, reader);
        // Body bytes the route left unread would be parsed as the next request, so the connection
        // closes after the answer.
        if (decoder_.state() != BodyDecoder::State::done) closing_ = true;
      } else {
        route_->handler(request_, response_);
      }
    } catch (...) {
      // A throwing route gets a fresh 500, which the failed hook may fill in.
      response_ = Response{};
      response_.status = 500;
      if (owner.failed) owner.failed(request_, response_, std::current_exception());
    }
    if (reset_) {
      // A reset connection gets no answer; it is closed on the io thread.
      return asio::post(server_.io, [self = shared_from_this()] { self->close(); });
    }
    if (!response_.stream) {
      return asio::post(server_.io, [self = shared_from_this()] { self->send(); });
    }
    streamAnswer();
  }

  // Runs on the io thread when screen throws, and always closes the connection after the answer.
  void fail(std::exception_ptr error) {
    response_ = Response{};
    response_.status = 500;
    if (server_.owner->failed) server_.owner->failed(request_, response_, error);
    closing_ = true;
    send();
  }

  void refuse(int status, const std::string& why) {
    closing_ = true;
    response_ = Response{};
    response_.status = status;
    if (server_.owner->refuse) server_.owner->refuse(response_, status, why);
    send();
  }

  // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 closes only when the client
  // asks for close.
  bool wantsClose() const {
    const auto connection = request_.header("Connection");
    if (connection && sameName(*connection, "close")) return true;
    if (request_.version == "HTTP/1.0") return !(connection && sameName(*connection, "keep-alive"));
    return false;
  }

  // Must run on the io thread because it reads server_.stopping. A failed head leaves the method
  // empty, so it is not logged. decorate runs first, so the log sees the final headers.
  void finishHeaders() {
    if (server_.owner->decorate) server_.owner->decorate(response_);
    if (server_.owner->log && !request_.method.empty()) server_.owner->log(request_, response_);
    if (wantsClose() || server_.stopping) closing_ = true;
  }

  // On the io thread: an answer made whole.
  void send() {
    finishHeaders();
    // A HEAD answer declares the body's length but does not carry the body.
    auto bytes = std::make_shared<std::string>(responseHead(response_, response_.body.size(), closing_));
    if (request_.method != "HEAD") *bytes += response_.body;
    write(bytes, [self = shared_from_this()](bool ok) {
      if (!ok) return self->close();
      self->afterAnswer();
    });
  }

  // With streamLength, each write goes out raw. Without it, each write becomes one chunk: 26 bytes
  // go out as "1a\r\n", the data, then "\r\n". An empty write is skipped, because an empty chunk
  // would end the body.
  class Sink final : public DataSink {
   public:
    explicit Sink(Connection& connection) : connection_(connection) {}
    bool write(const char* data, std::size_t size) override {
      if (failed_ || size == 0) return !failed_;
      std::string bytes;
      if (!connection_.response_.streamLength) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        bytes = line;
      }
      bytes.append(data, size);
      if (!connection_.response_.streamLength) bytes += "\r\n";
      failed_ = !connection_.writeFromWorker(std::move(bytes));
      return !failed_;
    }
    void done() override {
      if (finished_) return;
      finished_ = true;
      // In chunked mode, the final zero chunk is written once, and only if no earlier write
      // failed.
      if (!connection_.response_.streamLength && !failed_) failed_ = !connection_.writeFromWorker("0\r\n\r\n");
    }
    bool is_writable() override {
      if (failed_) return false;
      // A client that has gone leaves its end readable with nothing to read.
      char byte = 0;
      // A peek of 0 bytes means the client closed its end, and an error other than would-block
      // means the connection is broken. Pending data, or no data yet, counts as writable.
      const ssize_t n = ::recv(connection_.fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return !(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR));
    }
    bool finished() const { return finished_; }
    bool failed() const { return failed_; }

   private:
    Connection& connection_;
    bool failed_ = false, finished_ = false;
  };

  // Blocks the worker until the io thread has finished this write.
  bool writeFromWorker(std::string bytes) {
    auto shared = std::make_shared<std::string>(std::move(bytes));
    auto self = shared_from_this();
    return onIo([self, shared](Done done) { self->write(shared, std::move(done)); });
  }

  // On a worker: an answer made as it goes.
  void streamAnswer() {
    {
      // The headers are finished on the io thread, and the worker waits for that before writing
      // the head.
      std::promise<void> ready;
      asio::post(server_.io, [&] {
        finishHeaders();
        ready.set_value();
      });
      ready.get_future().wait();
    }
    Sink sink(*this);
    bool ok = writeFromWorker(responseHead(response_, response_.streamLength, closing_));
    while (ok && !sink.finished()) {
      if (!response_.stream(sink)) break;
      ok = !sink.failed();
    }
    // The answer is whole only when done() was called and every write succeeded; otherwise the
    // connection closes.
    const bool whole = ok && sink.finished() && !sink.failed();
    asio::post(server_.io, [self = shared_from_this(), whole] {
      if (!whole) return self->close();
      self->afterAnswer();
    });
  }

  void afterAnswer() {
    // reset takes precedence over everything else. Keep-alive goes straight on to any next request
    // already in in_.
    if (reset_) return close();
    if (!closing_) return readHead();
    // Closing with bytes unread would send a reset, which can destroy the answer before the client
    // reads it: say we are done, then swallow what still arrives for a while.
    lingerUntil_ = Clock::now() + server_.limits.linger;
    // TLS sends its close notification under the linger deadline. A plain socket closes its
    // sending side and drains.
    if (tls_) {
      arm(lingerUntil_);
      return tls_->async_shutdown([self = shared_from_this()](const error_code&) { self->close(); });
    }
    error_code ignored;
    plain_->shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  // Discards what arrives until the client closes, an error occurs, or lingerUntil_ passes.
  void drain() {
    in_.clear();
    fill(lingerUntil_, [self = shared_from_this()](bool ok) {
      if (!ok) return self->close();
      self->drain();
    });
  }

  HttpServer::Impl& server_;
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  int fd_ = -1;
  std::string remote_;
  asio::steady_timer timer_;
  unsigned armed_ = 0;
  bool timedOut_ = false;
  bool waiting_ = false;
  std::string in_;
  std::vector<char> tlsBuffer_;

  bool closed_ = false, trusted_ = false, idle_ = false;
  std::list<Connection*>::iterator idlePlace_;
  bool headStarted_ = false;
  Clock::time_point headDeadline_, lingerUntil_;

  Request request_;
  Response response_;
  const Routes::Route* route_ = nullptr;
  std::uint64_t limit_ = 0, delivered_ = 0;
  BodyDecoder decoder_ = BodyDecoder::ofLength(0);
  std::atomic<bool> closing_{false}, reset_{false};
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
    // Once stopping, a freshly accepted socket is dropped with the lambda, and accepting ends.
    if (stopping) return;
    if (error) {
      if (error == asio::error::operation_aborted) return;
      // Out of descriptors, most likely: the ones held are closing; try again shortly.
      acceptPause.expires_after(std::chrono::milliseconds(50));
      acceptPause.async_wait([this](const error_code& waited) {
        // A cancelled pause, as stop causes, does not resume accepting.
        if (!waited) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::admit(tcp::socket socket) {
  ++openCount;
  // From here on, the handlers' shared_ptrs alone keep the connection alive.
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connection->start();
}

void HttpServer::Impl::makeRoom(Connection* keep) {
  // Each close takes the front out of the list, so the loop moves on. Stopping at keep means the
  // current connection never closes itself. With a budget of 100 and 103 untrusted, up to three
  // idle ones close.
  while (untrusted > limits.budget && !idleUntrusted.empty() && idleUntrusted.front() != keep) {
    idleUntrusted.front()->close();
  }
}

void Routes::Get(const std::string& pattern, Handler handler) {
  // The pattern is compiled once, at registration; std::regex throws on an invalid one.
  routes_.push_back({"GET", std::regex(pattern), std::move(handler), {}, std::nullopt});
}

void Routes::Post(const std::string& pattern, Handler handler, std::optional<std::uint64_t> bodyLimit) {
  routes_.push_back({"POST", std::regex(pattern), std::move(handler), {}, bodyLimit});
}

void Routes::Post(const std::string& pattern, ReadingHandler handler, std::optional<std::uint64_t> bodyLimit) {
  routes_.push_back({"POST", std::regex(pattern), {}, std::move(handler), bodyLimit});
}

void Routes::Delete(const std::string& pattern, Handler handler) {
  routes_.push_back({"DELETE", std::regex(pattern), std::move(handler), {}, std::nullopt});
}

// Routes are tried in the order they were registered, and the first match wins. HEAD uses GET
// routes, and the whole decoded path must match.
const Routes::Route* Routes::find(Request& request) const {
  const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
  for (const auto& route : routes_) {
    if (route.method == method && std::regex_match(request.path, request.matches, route.pattern)) return &route;
  }
  return nullptr;
}

HttpServer::HttpServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) { impl_->owner = this; }

HttpServer::~HttpServer() { stop(); }

Routes& HttpServer::routes() { return impl_->routes; }
const Limits& HttpServer::limits() const { return impl_->limits; }

void HttpServer::useTls(SSL_CTX* context) {
  // The asio context takes over one reference and frees it when destroyed, so the added reference
  // keeps the caller's own reference valid.
  SSL_CTX_up_ref(context);
  impl_->tls = std::make_unique<asio::ssl::context>(context);
}

HttpServer::Handshakes HttpServer::handshakes() const {
  return {impl_->fullHandshakes.load(), impl_->resumedHandshakes.load()};
}

// The two counters are reset one after the other, not together.
void HttpServer::resetHandshakes() {
  impl_->fullHandshakes = 0;
  impl_->resumedHandshakes = 0;
}

// Returns the port actually bound, so port 0 yields a system-chosen one. Any failure closes the
// acceptor and returns -1.
int HttpServer::listen(const std::string& address, int port) {
  error_code error;
  const auto ip = asio::ip::make_address(address, error);
  if (error) return -1;
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(SOMAXCONN, error);
  if (error) {
    acceptor.close(error);
    return -1;
  }
  return acceptor.local_endpoint(error).port();
}

void HttpServer::start() {
  // Only the first call starts anything. Workers run before the first accept is queued.
  if (impl_->started.exchange(true)) return;
  impl_->workers.start();
  asio::post(impl_->io, [this] { impl_->accept(); });
  impl_->ioThread = std::thread([this] {
    // Runs until stopped, whether or not anything is pending.
    auto work = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
}

// Blocks until stop has finished.
void HttpServer::wait() { impl_->downFuture.wait(); }

void HttpServer::stop() {
  std::lock_guard lock(impl_->stopMutex);
  if (impl_->stopped.exchange(true)) return;
  if (impl_->started) {
    asio::post(impl_->io, [this] {
      impl_->stopping = true;
      error_code ignored;
      impl_->acceptor.close(ignored);
      impl_->acceptPause.cancel();
      // Copied: closing one takes it out of the set.
      const std::vector<Connection*> open(impl_->open.begin(), impl_->open.end());
      for (Connection* connection : open) connection->stopIfWaiting();
    });
    // Answers being made go out; a worker waiting for the io thread still gets its answer.
    impl_->workers.shutdown();
    // Posted after the workers have joined, so no route is still running; it closes every
    // remaining connection and stops the io context.
    asio::post(impl_->io, [this] {
      const std::vector<Connection*> open(impl_->open.begin(), impl_->open.end());
      for (Connection* connection : open) connection->close();
      impl_->io.stop();
    });
    impl_->ioThread.join();
  }
  // Set even when the server never started, so wait returns.
  impl_->down.set_value();
}

// Safe to read from any thread, because openCount is atomic.
std::size_t HttpServer::connections() const { return impl_->openCount.load(); }

}  // namespace web
