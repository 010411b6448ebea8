// Body formats. Article bodies are stored as HTML; readers may ask for
// "html" (the stored text unchanged), "markdown" or "json". The conversion is
// deliberately small: headings, paragraphs, list items, block quotes and
// preformatted blocks become blocks; strong/b, em/i, code and links become
// Markdown marks; every other tag is dropped and its text kept. The "json"
// form is {"type":"doc","blocks":[{"type":..., "text":...}]} with plain text.
#include <cctype>

#include "store.h"

namespace sandbox {

namespace {

// The text is gathered twice, side by side: md with the Markdown marks, plain without them. level
// stays 0 except for headings, where it is 1 to 6.
struct Block {
  std::string type;  // heading, paragraph, list_item, quote, code
  int level = 0;
  std::string md, plain;
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An unlisted name gets its "&" and ";" back, so the entity stays in the text as it was written.
std::string Entity(const std::string& name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "#39" || name == "apos") return "'";
  if (name == "nbsp") return " ";
  return "&" + name + ";";
}

// Searches a lower-cased copy but cuts the value from tag itself, so the value keeps its case;
// lower-casing goes byte by byte, so positions match. For a HREF="/Map" the name is found at 2,
// the quote at 7, and the result is /Map. A missing closing quote gives the rest of the tag, a
// missing attribute an empty string.
std::string Attr(const std::string& tag, const std::string& name) {
  std::string low = Lower(tag);
  auto at = low.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  if (at >= tag.size()) return "";
  char q = tag[at];
  if (q == '"' || q == '\'') {
    auto end = tag.find(q, at + 1);
    return tag.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  auto end = tag.find_first_of(" >", at);
  return tag.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Makes one pass over the HTML, filling cur and moving it to blocks at block-level tags. Text
// outside such tags becomes a paragraph, the type cur falls back to after a flush.
std::vector<Block> Parse(const std::string& html) {
  std::vector<Block> blocks;
  Block cur{"paragraph", 0, "", ""};
  std::string href;
  auto flush = [&] {
    auto trim = [](std::string& s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
      size_t i = 0;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      s.erase(0, i);
    };
    trim(cur.md);
    trim(cur.plain);
    // Tests the plain text, so the gap between a closing and an opening tag, or marks with nothing
    // between them, yields no block.
    if (!cur.plain.empty()) blocks.push_back(cur);
    cur = Block{"paragraph", 0, "", ""};
  };
  auto text = [&](const std::string& s) {
    cur.md += s;
    cur.plain += s;
  };
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      auto end = html.find('>', i);
      // A "<" with no ">" after it ends the parse: the rest is dropped, but the text gathered so
      // far is still flushed.
      if (end == std::string::npos) break;
      std::string tag = html.substr(i + 1, end - i - 1);
      i = end + 1;
      bool closing = !tag.empty() && tag[0] == '/';
      std::string name = Lower(tag.substr(closing ? 1 : 0));
      // Cuts off attributes and a self-closing slash, so "br/" and "br class=x" both give "br".
      name = name.substr(0, name.find_first_of(" /\t\n"));
      if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        flush();
        if (!closing) cur = Block{"heading", name[1] - '0', "", ""};
      } else if (name == "p" || name == "li" || name == "blockquote" || name == "pre" || name == "div" ||
                 name == "ul" || name == "ol") {
        flush();
        if (!closing && name == "li") cur.type = "list_item";
        if (!closing && name == "blockquote") cur.type = "quote";
        if (!closing && name == "pre") cur.type = "code";
      } else if (name == "br") {
        text("\n");
      } else if (name == "strong" || name == "b") {
        cur.md += "**";
      } else if (name == "em" || name == "i") {
        cur.md += "_";
      } else if (name == "code") {
        cur.md += "`";
      } else if (name == "a") {
        if (!closing) {
          // Held until the closing tag, because Markdown puts the target after the link text.
          href = Attr(tag, "href");
          cur.md += "[";
        } else {
          cur.md += "](" + href + ")";
        }
      }
      continue;
    }
    if (c == '&') {
      auto semi = html.find(';', i);
      // Allows at most 8 bytes from "&" to ";", so a name has up to 7 characters. Otherwise the
      // "&" is ordinary text and a distant semicolon does not swallow what lies between.
      if (semi != std::string::npos && semi - i <= 8) {
        text(Entity(html.substr(i + 1, semi - i - 1)));
        i = semi + 1;
        continue;
      }
    }
    text(std::string(1, c));
    ++i;
  }
  flush();
  return blocks;
}

}  // namespace

// Gives a string for markdown and html but an object for json. Any other format name falls through
// to the stored HTML.
json::value RenderBody(const std::string& html, const std::string& format) {
  if (format == "markdown") {
    std::string out;
    for (const auto& b : Parse(html)) {
      if (!out.empty()) out += "\n\n";
      if (b.type == "heading") out += std::string(static_cast<size_t>(b.level), '#') + " ";
      if (b.type == "list_item") out += "- ";
      if (b.type == "quote") out += "> ";
      // Takes plain, because inside a fence the marks gathered in md, such as backticks from a
      // code tag within pre, would show as literal characters.
      if (b.type == "code") {
        out += "```\n" + b.plain + "\n```";
        continue;
      }
      out += b.md;
    }
    return json::value(out);
  }
  if (format == "json") {
    json::array blocks;
    for (const auto& b : Parse(html)) {
      json::object o{{"type", b.type}, {"text", b.plain}};
      if (b.type == "heading") o["level"] = b.level;
      blocks.push_back(o);
    }
    return json::object{{"type", "doc"}, {"blocks", blocks}};
  }
  return json::value(html);
}

}  // namespace sandbox
