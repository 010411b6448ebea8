// The image library: list (search, filters, sorts, paging), multipart
// upload and delete. An upload is one form part named "file"; its declared
// type must be PNG, JPEG, WEBP or SVG and its first bytes must agree with
// that type. Images with the same bytes are duplicates of each other; an
// image is used when an article names it as cover or social image, and a
// used image cannot be deleted.
#include <algorithm>
#include <cctype>

#include "store.h"

namespace sandbox {

namespace {

// Each byte is XORed in first and then multiplied, with unsigned overflow wrapping by definition.
// Reading the bytes as unsigned char matters: a signed byte from 0x80 up would be sign-extended
// and change the upper bits of h.
uint64_t Checksum(const std::string& s) {  // FNV-1a, enough to spot duplicates
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// The declared type chooses the test, and a type without a test is refused. A new format therefore
// needs an entry both here and in kTypes of UploadMedia.
bool LooksLike(const std::string& type, const std::string& c) {
  if (type == "image/png") return c.starts_with("\x89PNG\r\n\x1a\n");
  if (type == "image/jpeg") return c.starts_with("\xFF\xD8\xFF");
  // A WEBP file is a RIFF container: "RIFF", four bytes of length, then "WEBP" at offset 8. The
  // size test must come first, since compare throws when the offset lies past the end of the
  // string.
  if (type == "image/webp") return c.size() >= 12 && c.starts_with("RIFF") && c.compare(8, 4, "WEBP") == 0;
  // SVG is text without a fixed signature, and an XML declaration or a comment may precede the
  // root element, so the tag is searched for anywhere. The search is case-sensitive.
  if (type == "image/svg+xml") return c.find("<svg") != std::string::npos;
  return false;
}

// The public address of an image; the file name is percent-encoded as one path segment.
std::string MediaURL(const Media& m) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "https://media.sandbox.test/" + std::to_string(m.id) + "/";
  // unsigned char is required here: isalnum is undefined for negative values, and c >> 4 must stay
  // within 0 to 15 to index kHex. "a b.png" becomes "a%20b.png", and a slash becomes %2F, so the
  // name cannot add a path segment. The id in front keeps two files of the same name apart.
  for (unsigned char c : m.filename) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Either role counts as use. The unused filter of ListMedia and the guard in DeleteMedia both rely
// on this, so an image listed as unused is one that delete accepts, as long as no article has
// picked it up in between.
bool Store::MediaUsed(int64_t id) const {
  return std::any_of(articles_.begin(), articles_.end(),
                     [&](const Article& a) { return a.cover_image_id == id || a.social_image_id == id; });
}

// Builds a row for each image that passes the search and filter, sorts the rows, and turns only
// the requested page into JSON. The rows point into media_, which must stay unchanged until the
// reply is built.
Reply Store::ListMedia(const Request& req) {
  int64_t page, size;
  Reply err;
  if (!ReadPaging(req, 25, {5, 25, 50, 100}, page, size, err)) return err;
  std::string q = FirstQuery(req, "q"), filter = FirstQuery(req, "filter"), sort = FirstQuery(req, "sort");
  if (filter.empty()) filter = "all";
  if (sort.empty()) sort = "newest";
  if (filter != "all" && filter != "unused" && filter != "duplicates")
    return Error(400, "invalid_filter", "filter must be all, unused or duplicates");
  if (sort != "newest" && sort != "oldest" && sort != "name" && sort != "largest" && sort != "total_size")
    return Error(400, "invalid_sort", "sort must be newest, oldest, name, largest or total_size");
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  struct Row {
    const Media* m;
    int64_t copies;      // images with the same bytes, this one included
    int64_t total_size;  // bytes of all those copies
  };
  std::vector<Row> rows;
  for (const auto& m : media_) {
    if (!q.empty() && lower(m.filename).find(lower(q)) == std::string::npos) continue;
    // Copies are counted over the whole library, not just the search results, so an image keeps
    // its count when its twin has a name that does not match q. The image meets itself in the
    // loop, so copies is at least 1. Two equal files of 4000 bytes each get copies 2 and
    // total_size 8000.
    Row r{&m, 0, 0};
    for (const auto& o : media_)
      if (Checksum(o.content) == Checksum(m.content)) {
        ++r.copies;
        r.total_size += static_cast<int64_t>(o.content.size());
      }
    if (filter == "unused" && MediaUsed(m.id)) continue;
    // One copy is the image itself, so duplicates start at 2.
    if (filter == "duplicates" && r.copies < 2) continue;
    rows.push_back(r);
  }
  // The stable sort leaves images with equal names or sizes in the order of media_, so they do not
  // move between pages from one request to the next.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
    if (sort == "oldest") return x.m->id < y.m->id;
    if (sort == "name") return lower(x.m->filename) < lower(y.m->filename);
    if (sort == "largest") return x.m->content.size() > y.m->content.size();
    if (sort == "total_size") return x.total_size > y.total_size;
    // Ids come from a rising counter, so they give the upload order even for images with the same
    // created_at.
    return x.m->id > y.m->id;  // newest: the later upload first
  });
  auto total = static_cast<int64_t>(rows.size());
  json::array items;
  for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) {
    const Row& r = rows[i];
    // An article that uses the image as both cover and social image is listed once, because the
    // two tests are joined in one condition.
    json::array used;
    for (const auto& a : articles_)
      if (a.cover_image_id == r.m->id || a.social_image_id == r.m->id) used.push_back(a.id);
    items.push_back(json::object{{"id", r.m->id},
                                 {"filename", r.m->filename},
                                 {"media_type", r.m->media_type},
                                 {"size", r.m->content.size()},
                                 {"copies", r.copies},
                                 {"total_size", r.total_size},
                                 {"used_by", used},
                                 {"url", MediaURL(*r.m)},
                                 {"created_at", FormatUTC(r.m->created_at)}});
  }
  return JSONReply(
      200,
      json::object{
          {"items", items}, {"total", total}, {"page", page}, {"size", size}, {"pages", (total + size - 1) / size}});
}

// The checks run from the form as a whole, to the part, to its bytes, and each has its own error
// code. Nothing in the store changes until all have passed.
Reply Store::UploadMedia(const Request& req) {
  if (req.multipart_malformed) return Error(400, "invalid_multipart", "the multipart/form-data body could not be read");
  if (!req.parts)
    return Error(415, "multipart_required", "send the image as multipart/form-data with a part named file");
  const Upload* file = nullptr;
  // The loop does not stop at the first hit, so the last part named file is the one used.
  for (const auto& p : *req.parts)
    if (p.field == "file") file = &p;
  if (!file) return Error(400, "file_required", "the form has no part named file");
  if (file->filename.empty()) return Error(422, "invalid_file", "file: the part has no file name");
  static const char* kTypes[] = {"image/png", "image/jpeg", "image/webp", "image/svg+xml"};
  // The type is compared as an exact string, so a value with a parameter after it, such as
  // "image/png; x=1", does not match.
  if (std::find(std::begin(kTypes), std::end(kTypes), file->content_type) == std::end(kTypes))
    return Error(415, "unsupported_media_type",
                 "file: type " + (file->content_type.empty() ? std::string("(none)") : file->content_type) +
                     " is not PNG, JPEG, WEBP or SVG");
  // Tested before LooksLike, which would also refuse empty content but with a less exact message.
  if (file->content.empty()) return Error(422, "invalid_file", "file: the image is empty");
  if (!LooksLike(file->content_type, file->content))
    return Error(422, "invalid_file", "file: the content is not a " + file->content_type + " image");
  // The id is drawn only now, so refused uploads use up no ids. The values follow the field order
  // of Media, so reordering that struct would break this line.
  Media m{next_media_++, file->filename, file->content_type, file->content, t_};
  media_.push_back(m);
  // The reply is built from the local m, not from the element in media_.
  return JSONReply(201, json::object{{"id", m.id},
                                     {"filename", m.filename},
                                     {"media_type", m.media_type},
                                     {"size", m.content.size()},
                                     {"url", MediaURL(m)},
                                     {"created_at", FormatUTC(m.created_at)}});
}

// An unknown id is answered before the use check, so 409 is given only for an image that exists.
// next_media_ is left alone, so the id of a deleted image is not handed out again.
Reply Store::DeleteMedia(int64_t id) {
  auto it = std::find_if(media_.begin(), media_.end(), [&](const Media& m) { return m.id == id; });
  if (it == media_.end()) return Error(404, "media_not_found", "no image " + std::to_string(id));
  if (MediaUsed(id)) return Error(409, "media_in_use", "image " + std::to_string(id) + " is used by an article");
  media_.erase(it);
  // A 204 reply carries no body, so it is built directly rather than through JSONReply.
  return Reply{204, "", ""};
}

}  // namespace sandbox
