// The sandbox's HTTP face: routing and screening here (server.cpp), then one file per section:
// oauth_routes.cpp, api_routes.cpp, dashboard_routes.cpp and admin_routes.cpp.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sandbox/faults.h"
#include "sandbox/http_server.h"
#include "sandbox/media_upload.h"
#include "sandbox/store.h"
#include "sandbox/tls.h"

namespace sandbox {

inline constexpr const char* kClientId = "uqhx_lgyugl_4w7z0m35t0v71p30n9p6n0j50q0a8f66";
inline constexpr const char* kRedirectUri = "http://127.0.0.1:54322/callback";
inline constexpr const char* kSupportedScopes = "media:read media:write portfolios:read portfolios:write";
inline constexpr double kCodeLifetime = 60;
inline constexpr double kConsentLifetime = 600;

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 0;
  std::filesystem::path dataDir = "sandbox-data";
  bool autoApprove = false;
  double accessTtl = 3600;
  bool no413Body = false;
  UploadCheck uploadCheck = UploadCheck::lenient;
  std::string adminToken;
  std::optional<TlsFiles> tls;  // absent: plain http
};

class Server {
 public:
  explicit Server(ServerOptions options);

  // Binds and listens; returns the port, or -1.
  int bind();
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  double now() const;
  void route(const char* method, const std::string& pattern, Handler handler);
  // Refuses, before any of its body is read, a request whose head is malformed or whose body is
  // announced too large; the connection then ends after the answer.
  bool screen(const httplib::Request& req, httplib::Response& res);
  void payloadTooLarge(httplib::Response& res, bool upload);
  // Runs a handler under whatever fault is scripted for the request's path. `readHalf` reads half
  // of a body the handler would read itself, for a reset in the middle of it.
  void dispatch(const httplib::Request& req, httplib::Response& res, const Handler& handler,
                const std::function<void()>& readHalf = {});
  void logRequest(const httplib::Request& req, const httplib::Response& res);

  // OAuth
  void authorize(const httplib::Request& req, httplib::Response& res);
  void decide(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void revoke(const httplib::Request& req, httplib::Response& res);

  // API
  std::optional<Bearer> requireBearer(const httplib::Request& req, httplib::Response& res, const char* scope);
  void listPortfolios(const httplib::Request& req, httplib::Response& res);
  class RequestBody;
  void receiveUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void uploadMedia(const httplib::Request& req, httplib::Response& res, RequestBody& body);

  // Dashboard
  void index(const httplib::Request& req, httplib::Response& res);
  void dashboard(const httplib::Request& req, httplib::Response& res);
  void mediaFile(const httplib::Request& req, httplib::Response& res);

  // Admin
  bool requireAdmin(const httplib::Request& req, httplib::Response& res);
  void adminFaults(const httplib::Request& req, httplib::Response& res);
  void adminClearFaults(const httplib::Request& req, httplib::Response& res);
  void adminCounters(const httplib::Request& req, httplib::Response& res);
  void adminResetCounters(const httplib::Request& req, httplib::Response& res);
  void adminMedia(const httplib::Request& req, httplib::Response& res);
  void adminClock(const httplib::Request& req, httplib::Response& res);
  void adminTls(const httplib::Request& req, httplib::Response& res);

  struct PendingConsent {
    PendingCode code;
    std::string state;
    double expiresAt = 0;
  };

  ServerOptions options_;
  Store store_;
  FaultBook faults_;
  Counters counters_;
  std::atomic<double> clockOffset_{0};
  std::mutex consentMutex_;
  std::map<std::string, PendingConsent> consents_;
  HttpServer http_;
};

}  // namespace sandbox
