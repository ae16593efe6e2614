// plinthmark-sandbox: a local Plinthmark service for development, demos and end-to-end tests.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/version.h"
#include "sandbox/server.h"
#include "sandbox/store.h"
#include "sandbox/wire.h"

namespace {

// Replaced whole: whoever reads it finds the old token or the new one, never a part.
void writeSecretFile(const std::filesystem::path& path, const std::string& text) {
  common::AtomicWriteOptions options;
  options.mode = 0600;
  options.syncFolder = common::SyncFolder::no;  // a new one is made on every start
  // The file is written with mode 0600, so only its owner can read it.
  if (common::writeAtomically(path, text + "\n", options)) throw std::runtime_error("cannot write " + path.string());
}

int serve(sandbox::ServerOptions options) {
  // Signals are taken by one thread with sigwait, so the server is stopped from ordinary code.
  sigset_t stopSignals;
  // Only SIGINT and SIGTERM are blocked here, before any thread starts, so every later thread
  // inherits the mask; the waiter below is then the only one to take these signals.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, a write to a socket the client has closed fails with an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  options.adminToken = sandbox::randomToken(32);
  sandbox::Server server(options);
  // Binding comes first so that a port of 0 turns into the real port before it is printed.
  int port = server.bind();
  if (port < 0) {
    std::fprintf(stderr, "plinthmark-sandbox: cannot listen on %s:%d\n", options.bind.c_str(), options.port);
    return 1;
  }
  // The token file is written only once listening has worked, so a failed start never leaves a new
  // token behind.
  writeSecretFile(options.dataDir / "admin-token", options.adminToken);
  // An IPv6 address is wrapped in brackets for the URL: "::1" becomes "[::1]".
  std::string host = options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  // The URL is the first line and the token the second; the CA file, when there is one, is the
  // third, as the --tls help says.
  std::printf("%s://%s:%d\nadmin-token %s\n", options.tls ? "https" : "http", host.c_str(), port,
              options.adminToken.c_str());
  if (options.tls && options.tls->authority) std::printf("ca-file %s\n", options.tls->authority->c_str());
  // Flushed here so that a process reading a pipe sees these lines while serve() is still running.
  std::fflush(stdout);

  // The lambda captures server and stopSignals by reference; both outlive it because join() runs
  // before serve returns.
  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
  });
  bool ok = server.serve();
  // Wakes the waiter when serving ended on its own.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A local Plinthmark service for development, demos and end-to-end tests."};
  // Exactly one of version, serve or token must be given.
  app.require_subcommand(1);
  const std::string versionText = std::string("plinthmark-sandbox ") + common::version();
  app.set_version_flag("-V,--version", versionText, "Print the version and exit");
  auto* versionCommand = app.add_subcommand("version", "Print the version.");

  sandbox::ServerOptions options;
  std::string dataDir = "sandbox-data";
  auto* serveCommand = app.add_subcommand("serve", "Serve the sandbox until SIGINT or SIGTERM.");
  serveCommand->add_option("--port", options.port, "Port to listen on (0 picks a free one).")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serveCommand->add_option("--bind", options.bind, "Address to listen on.")->capture_default_str();
  serveCommand->add_option("--data", dataDir, "Folder of the database and the media files.")->capture_default_str();
  serveCommand->add_flag("--auto-approve", options.autoApprove, "Approve sign-in requests without the consent page.");
  // From 1 second up to 31,536,000 seconds (365 days).
  serveCommand->add_option("--access-ttl", options.accessTtl, "Lifetime of OAuth access tokens, in seconds.")
      ->check(CLI::Range(1.0, 365.0 * 24 * 3600))
      ->capture_default_str();
  serveCommand->add_flag("--no-413-body", options.no413Body, "Answer uploads over 50 MB with an empty 413.");
  bool strict = false;
  serveCommand->add_flag("--strict", strict,
                         "Accept only uploads framed byte for byte as the plug-in must send them, to catch its "
                         "mistakes (by default any well-formed multipart/form-data upload is taken).");
  bool tls = false;
  std::string tlsCertificate, tlsKey;
  serveCommand->add_flag("--tls", tls,
                         "Serve https (TLS 1.2 and 1.3) with a certificate for 127.0.0.1, ::1 and localhost, signed by "
                         "a private certificate authority made in DIR/tls on first start; its file is named on the "
                         "third line of output.");
  auto* certificateOption =
      serveCommand->add_option("--tls-cert", tlsCertificate, "Serve https with this certificate (PEM) instead.");
  auto* keyOption = serveCommand->add_option("--tls-key", tlsKey, "The private key (PEM) of --tls-cert.");
  // These two needs make --tls-cert and --tls-key go together: one without the other is a usage
  // error.
  certificateOption->needs(keyOption);
  keyOption->needs(certificateOption);

  auto* tokenCommand = app.add_subcommand("token", "Personal access tokens.");
  tokenCommand->require_subcommand(1);
  std::string tokenDataDir = "sandbox-data";
  auto* createCommand = tokenCommand->add_subcommand("create", "Print a new personal access token.");
  createCommand->add_option("--data", tokenDataDir, "Folder of the database and the media files.")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI11 signals --help and --version with CLI::Success; app.exit prints the text and returns
    // its code.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A usage error exits 2, as command lines do, whatever CLI11 numbers its kind.
    app.exit(e);
    return 2;
  }

  try {
    if (*versionCommand) {
      std::cout << versionText << std::endl;
      return 0;
    }
    if (*serveCommand) {
      options.dataDir = dataDir;
      options.uploadCheck = strict ? sandbox::UploadCheck::strict : sandbox::UploadCheck::lenient;
      // A given certificate takes precedence over --tls when both are present.
      if (!tlsCertificate.empty()) {
        // No authority is named for a given certificate, so no ca-file line is printed.
        options.tls = sandbox::TlsFiles{tlsCertificate, tlsKey, std::nullopt};
      } else if (tls) {
        // Made absolute so that the ca-file path printed later is still valid from another working
        // folder.
        options.tls = sandbox::prepareCertificates(std::filesystem::absolute(options.dataDir / "tls"));
      }
      return serve(options);
    }
    if (*createCommand) {
      // Uses the token command's own --data folder, separate from the serve command's.
      sandbox::Store store(tokenDataDir);
      std::cout << store.createPersonalAccessToken(common::clock::now()) << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plinthmark-sandbox: %s\n", e.what());
    return 1;
  }
  // Reached only when no subcommand branch above matched.
  return 2;
}
