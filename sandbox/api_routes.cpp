#include <sstream>

#include "sandbox/route_support.h"
#include "sandbox/server.h"
#include "sandbox/wire.h"

namespace sandbox {
namespace {

using nlohmann::json;
using web::Request;
using web::Response;

constexpr std::size_t kMaxIdempotencyKey = 255;

json portfolioJson(const Portfolio& p) {
  json j = {
      {"id", p.id}, {"name", p.name ? json(*p.name) : json(nullptr)}, {"slug", p.slug ? json(*p.slug) : json(nullptr)}};
  if (p.confidential) j["confidential"] = *p.confidential;
  return j;
}

}  // namespace

// Reads a request body once, in pieces, never past the upload limit, and always to its end when
// it can, so that the connection stays usable for the client's next request.
class Server::RequestBody {
 public:
  RequestBody(const web::ContentReader& reader, std::function<void()> closeAfterResponse)
      : reader_(reader), closeAfterResponse_(std::move(closeAfterResponse)) {}

  // Hands each piece to `consume` until it returns false; true when the whole body arrived.
  bool read(const std::function<bool(std::string_view)>& consume) {
    started_ = true;
    bool wanted = true;
    std::uint64_t total = 0;
    complete_ = reader_([&](const char* data, std::size_t size) {
      total += size;
      if (total > kMaxUploadBody) {
        overflowed_ = true;
        return false;
      }
      if (wanted) wanted = consume(std::string_view(data, size));
      return true;
    });
    return complete_;
  }
  bool overflowed() const { return overflowed_; }

  // Reads about `bytes` of the body and leaves the rest unread.
  void readUpTo(std::uint64_t bytes) {
    started_ = true;
    std::uint64_t total = 0;
    reader_([&](const char*, std::size_t size) { return (total += size) < bytes; });
  }

  // Drops what was not read; a body that cannot be read to its end ends the connection.
  void finish() {
    if (!started_) read([](std::string_view) { return false; });
    if (!complete_) closeAfterResponse_();
  }

 private:
  const web::ContentReader& reader_;
  std::function<void()> closeAfterResponse_;
  bool started_ = false, complete_ = false, overflowed_ = false;
};

void Server::receiveUpload(const Request& req, Response& res, const web::ContentReader& reader) {
  RequestBody body(reader, [&] { req.exchange->closeAfterResponse(); });
  // A reset scripted for an upload comes when about half of its body has arrived.
  auto readHalf = [&] { body.readUpTo(req.contentLength.value_or(0) / 2); };
  auto handle = [&](const Request& q, Response& r) { uploadMedia(q, r, body); };
  dispatch(req, res, handle, readHalf);
  body.finish();
}

std::optional<Bearer> Server::requireBearer(const Request& req, Response& res, const char* scope) {
  auto token = bearerToken(req);
  std::optional<Bearer> bearer;
  if (token) bearer = store_.authenticate(*token, now());
  if (!bearer) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    apiError(res, 401, "invalid_token", "The access token is missing, invalid or expired.");
    return std::nullopt;
  }
  std::istringstream words(bearer->scope);
  for (std::string word; words >> word;)
    if (word == scope) return bearer;
  res.set_header("WWW-Authenticate", std::string("Bearer error=\"insufficient_scope\", scope=\"") + scope + "\"");
  apiError(res, 403, "insufficient_scope", std::string("The token lacks the scope ") + scope + ".",
           "insufficient_scope");
  return std::nullopt;
}

void Server::listPortfolios(const Request& req, Response& res) {
  if (!requireBearer(req, res, "portfolios:read")) return;
  json list = json::array();
  for (const auto& p : store_.portfolios()) list.push_back(portfolioJson(p));
  sendJson(res, 200, {{"portfolios", list}});
}

void Server::uploadMedia(const Request& req, Response& res, RequestBody& body) {
  if (!requireBearer(req, res, "media:write")) return;
  const bool strict = options_.uploadCheck == UploadCheck::strict;
  const bool hasKey = req.has_header("Idempotency-Key");
  const std::string key = req.get_header_value("Idempotency-Key");
  if (strict && !hasKey)
    return apiError(res, 400, "invalid_request", "The Idempotency-Key header is required.", "idempotency_key_missing");
  if (hasKey && (key.empty() || key.size() > kMaxIdempotencyKey || !isValidUtf8(key)))
    return apiError(res, 400, "invalid_request",
                    "Idempotency-Key must be 1 to " + std::to_string(kMaxIdempotencyKey) + " bytes of UTF-8.",
                    "invalid_idempotency_key");

  // Staged beside the media, so that keeping it is a rename; removed on every other path.
  MediaUploadReader upload(req.get_header_value("Content-Type"), options_.uploadCheck,
                           store_.mediaDir() / (".staging-" + randomHex(12)));
  if (upload.status() == MediaUploadReader::Status::reading) {
    const bool whole = body.read([&](std::string_view bytes) { return upload.feed(bytes); });
    if (body.overflowed()) return payloadTooLarge(res, true);
    if (!whole)
      return apiError(res, 400, "invalid_request", "The upload ended before its body did.", "invalid_multipart");
    upload.finish();
  }
  switch (upload.status()) {
    case MediaUploadReader::Status::ok:
      break;
    case MediaUploadReader::Status::tooLarge:
      return payloadTooLarge(res, true);
    case MediaUploadReader::Status::storageFailed:
      return apiError(res, 503, "server_error", "The sandbox could not store the file.", "storage_unavailable");
    default:
      return apiError(res, 400, "invalid_request", upload.error(), "invalid_multipart");
  }
  const MediaUpload& media = upload.upload();
  if (strict)
    if (auto problem = checkIdempotencyKey(key, media.sha256))
      return apiError(res, 400, "invalid_request", *problem, "invalid_idempotency_key");

  auto file = upload.takeFile();
  auto outcome =
      store_.createMedia(hasKey ? key : std::string(kNoKeyPrefix) + randomHex(16), media.portfolioId, media.title,
                         media.filename, static_cast<std::int64_t>(media.fileSize), media.sha256, file->path(), now());
  file->keep();  // moved into the media or removed by the store
  if (!outcome.created) res.set_header("Idempotent-Replayed", "true");
  res.status = outcome.created ? 201 : 200;
  res.set_content(outcome.reply, "application/json");
}

}  // namespace sandbox
