// The editorial tools with logic of their own: update_article's partial
// update, schedule_article's three cases of "if_publish_at", and the two
// public reads, which go out without the API key.
#include <utility>

#include "server/bridge.h"
#include "server/records.h"
#include "server/server.h"
#include "text/percent.h"

namespace dorivane::server {

void server::updateArticle(const mcp::CallContext& ctx, const updateArticleInput& in, mcp::ToolReply reply) const {
  Body body;
  setIfGiven(body, "title", in.Title);
  setIfGiven(body, "body", in.Body);
  setIfGiven(body, "slug", in.Slug);
  setIfGiven(body, "site_id", in.SiteID);
  setIfGiven(body, "excerpt", in.Excerpt);
  setIfGiven(body, "seo_title", in.SEOTitle);
  setIfGiven(body, "seo_description", in.SEODescription);
  setIfGiven(body, "cover_image_id", in.CoverImageID);
  setIfGiven(body, "cover_image_alt", in.CoverImageAlt);
  setIfGiven(body, "social_title", in.SocialTitle);
  setIfGiven(body, "social_description", in.SocialDescription);
  setIfGiven(body, "social_image_id", in.SocialImageID);
  setIfGiven(body, "canonical_url", in.CanonicalURL);
  setIfGiven(body, "noindex", in.Noindex);
  // A given [] is sent: it clears the list on the instance.
  if (in.AuthorIDs) body["author_ids"] = jsonArray(*in.AuthorIDs);
  if (in.SEODismissed) body["seo_dismissed"] = jsonArray(*in.SEODismissed);
  // The revision guard alone changes nothing, so it is added only after the test.
  if (body.empty()) return reply(fail("at least one field to change is required besides id and if_revision"));
  setIfGiven(body, "if_revision", in.IfRevision);
  call(ctx, "PATCH", articlePath(in.ID), nullptr, &body, std::move(reply));
}

void server::scheduleArticle(const mcp::CallContext& ctx, const scheduleArticleInput& in, mcp::ToolReply reply) const {
  Body body;
  body["publish_at"] = in.PublishAt;
  // The record cannot tell a null "if_publish_at" from a missing one; the raw
  // arguments can. Missing: last write wins; null: the caller saw no schedule.
  if (hasArgument(ctx, "if_publish_at")) {
    if (in.IfPublishAt)
      body["if_publish_at"] = *in.IfPublishAt;
    else
      body["if_publish_at"] = nullptr;
  }
  call(ctx, "PATCH", articlePath(in.ID) + "/schedule", nullptr, &body, std::move(reply));
}

void server::lookupPublicArticle(const mcp::CallContext& ctx, const lookupPublicArticleInput& in,
                                 mcp::ToolReply reply) const {
  client::Query query;
  textQuery(query, "format", in.Format);
  std::string path =
      publicSitePath(in.Site) + "/lang/" + text::pathEscape(in.Lang) + "/article/" + text::pathEscape(in.Slug);
  exchange(ctx, false, "GET", path, query.empty() ? nullptr : &query, {}, {}, std::move(reply));
}

void server::resolvePublicStory(const mcp::CallContext& ctx, const resolvePublicStoryInput& in,
                                mcp::ToolReply reply) const {
  client::Query query;
  textQuery(query, "lang", in.Lang);
  textQuery(query, "fallback", in.Fallback);
  textQuery(query, "format", in.Format);
  std::string path = publicSitePath(in.Site) + "/story/" + std::to_string(in.StoryID);
  exchange(ctx, false, "GET", path, query.empty() ? nullptr : &query, {}, {}, std::move(reply));
}

}  // namespace dorivane::server
