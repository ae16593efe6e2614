/*
 * Renders the HTML pages: a list of portfolios and, for each portfolio, a gallery of its media. It
 * also serves the stored JPEG bytes those galleries link to. Labels fall back from name to slug to
 * id, and every piece of stored text passes through htmlEscape before it reaches the page.
 */
#include <fstream>

#include "sandbox/route_support.h"
#include "sandbox/server.h"
#include "sandbox/wire.h"

namespace sandbox {

using web::Request;
using web::Response;

void Server::index(const Request&, Response& res) {
  std::string items;
  for (const auto& p : store_.portfolios()) {
    std::string label = p.name ? *p.name : p.slug ? *p.slug : p.id;
    // The id is percent-encoded for the URL path, then HTML-escaped for the attribute.
    items += "<li><a href=\"/dashboard/portfolio/" + htmlEscape(percentEncode(p.id)) + "\">" + htmlEscape(label) +
             "</a></li>\n";
  }
  htmlPage(res, 200, "Portfolios", "<h1>Portfolios</h1>\n<ul>\n" + items + "</ul>");
}

void Server::dashboard(const Request& req, Response& res) {
  // Capture group 1 of the route's pattern.
  const std::string id = req.matches[1];
  auto portfolio = store_.portfolio(id);
  if (!portfolio) {
    htmlPage(res, 404, "Portfolio not found",
             "<h1>Portfolio not found</h1><p>No portfolio has the identifier <code>" + htmlEscape(id) + "</code>.</p>");
    return;
  }
  std::string heading = portfolio->name ? *portfolio->name : portfolio->slug ? *portfolio->slug : portfolio->id;
  std::string html = "<p><a href=\"/\">Portfolios</a></p>\n<h1>" + htmlEscape(heading) + "</h1>\n";
  if (portfolio->confidential.value_or(false)) html += "<p><strong>Confidential</strong></p>\n";
  auto items = store_.mediaOfPortfolio(id);
  if (items.empty()) html += "<p>No photos yet.</p>\n";
  // The flex container is still emitted after the "No photos yet." note.
  html += "<div style=\"display:flex;flex-wrap:wrap;gap:1rem;\">\n";
  for (const auto& m : items) {
    std::string caption = m.title ? *m.title : m.filename;
    // Each image links to /media/<id>.jpg, which mediaFile resolves through the same id.
    html += "<figure style=\"margin:0;width:240px;\"><img src=\"/media/" + htmlEscape(m.id) + ".jpg\" alt=\"" +
            htmlEscape(caption) + "\" style=\"max-width:240px;max-height:240px;object-fit:contain;\"><figcaption>" +
            htmlEscape(caption) + "</figcaption></figure>\n";
  }
  html += "</div>";
  htmlPage(res, 200, heading, html);
}

void Server::mediaFile(const Request& req, Response& res) {
  auto record = store_.mediaById(req.matches[1].str());
  std::ifstream in(store_.mediaDir() / (req.matches[1].str() + ".jpg"), std::ios::binary);
  // A store record and a readable file must both exist; if either is missing, the reply is a
  // plain-text 404.
  if (!record || !in) {
    res.status = 404;
    res.set_content("Not found\n", "text/plain");
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps browsers from reinterpreting the bytes as another type.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(bytes), "image/jpeg");
}

}  // namespace sandbox
