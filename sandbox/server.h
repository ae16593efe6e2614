// The sandbox's HTTP face: routing and screening here (server.cpp), then one file per section:
// oauth_routes.cpp, api_routes.cpp, dashboard_routes.cpp and admin_routes.cpp.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sandbox/faults.h"
#include "sandbox/media_upload.h"
#include "sandbox/store.h"
#include "sandbox/tls.h"
#include "server/http_server.h"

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
  using Handler = std::function<void(const web::Request&, web::Response&)>;

  static web::Limits limits();
  double now() const;
  void route(const char* method, const std::string& pattern, Handler handler);
  // How a request the server refuses on its own is answered.
  void refuse(web::Response& res, int status, const std::string& why);
  // Refuses, before any of its body is read, a request whose head is malformed or whose body is
  // announced too large; the connection then ends after the answer.
  bool screen(const web::Request& req, web::Response& res);
  void payloadTooLarge(web::Response& res, bool upload);
  // Runs a handler under whatever fault is scripted for the request's path. `readHalf` reads half
  // of a body the handler would read itself, for a reset in the middle of it.
  void dispatch(const web::Request& req, web::Response& res, const Handler& handler,
                const std::function<void()>& readHalf = {});
  void logRequest(const web::Request& req, const web::Response& res);

  // OAuth
  void authorize(const web::Request& req, web::Response& res);
  void decide(const web::Request& req, web::Response& res);
  void token(const web::Request& req, web::Response& res);
  void revoke(const web::Request& req, web::Response& res);

  // API
  std::optional<Bearer> requireBearer(const web::Request& req, web::Response& res, const char* scope);
  void listPortfolios(const web::Request& req, web::Response& res);
  class RequestBody;
  void receiveUpload(const web::Request& req, web::Response& res, const web::ContentReader& reader);
  void uploadMedia(const web::Request& req, web::Response& res, RequestBody& body);

  // Dashboard
  void index(const web::Request& req, web::Response& res);
  void dashboard(const web::Request& req, web::Response& res);
  void mediaFile(const web::Request& req, web::Response& res);

  // Admin
  bool requireAdmin(const web::Request& req, web::Response& res);
  void adminFaults(const web::Request& req, web::Response& res);
  void adminClearFaults(const web::Request& req, web::Response& res);
  void adminCounters(const web::Request& req, web::Response& res);
  void adminResetCounters(const web::Request& req, web::Response& res);
  void adminMedia(const web::Request& req, web::Response& res);
  void adminClock(const web::Request& req, web::Response& res);
  void adminTls(const web::Request& req, web::Response& res);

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
  web::HttpServer http_;
  bool tls_ = false;
};

}  // namespace sandbox
