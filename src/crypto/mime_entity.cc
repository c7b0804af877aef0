#include "crypto/mime_entity.h"

#include "core/ascii.h"
#include "core/mime_header.h"
#include "core/unicode.h"

namespace corvane::crypto {
namespace {

std::string_view trim(std::string_view text) { return unicode::trim_whitespace(text); }

}  // namespace

MimeEntityParts split_mime_entity(std::string_view entity) {
  for (std::size_t i = 0; i + 1 < entity.size(); ++i) {
    if (entity[i] == '\n' && entity[i + 1] == '\n') {
      return {entity.substr(0, i), entity.substr(i + 2)};
    }
    if (entity.compare(i, 4, "\r\n\r\n") == 0) {
      return {entity.substr(0, i), entity.substr(i + 4)};
    }
  }
  return {std::string_view(), entity};
}

std::vector<std::string> find_header_values(std::string_view header, std::string_view name) {
  const std::string text = unicode::to_valid_utf8(header);
  std::vector<std::string> out;
  // Only the fields of the wanted name collect their value: every message's header goes
  // through here, and most of its fields are of no interest.
  bool in_wanted = false;
  std::string field_value;
  auto finish = [&] {
    if (in_wanted) out.emplace_back(trim(field_value));
    in_wanted = false;
    field_value.clear();
  };
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (in_wanted) {
        field_value += ' ';
        field_value += trim(line);
      }
    } else {
      finish();
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && ascii::iequals(trim(line.substr(0, colon)), name)) {
        in_wanted = true;
        field_value = std::string(trim(line.substr(colon + 1)));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  finish();
  return out;
}

std::optional<std::string> content_type_of(std::string_view header) {
  std::vector<std::string> values = find_header_values(header, "content-type");
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::optional<TwoParts> split_two_part_multipart(std::string_view entity) {
  const MimeEntityParts parts = split_mime_entity(entity);
  const std::optional<std::string> ct = content_type_of(parts.header);
  if (!ct) return std::nullopt;
  // The parameter list as every MIME reader parses it: a "boundary=" inside a quoted
  // value of another parameter is no boundary, and two boundaries leave it open which one
  // a reader splits at, so the entity is refused.
  bool quoted = false;
  for (std::size_t i = 0; i < ct->size(); ++i) {
    if ((*ct)[i] == '\\' && quoted) {
      ++i;
    } else if ((*ct)[i] == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return std::nullopt;  // an unclosed quote: where the value ends is a guess
  const mime::MimeParams params = mime::parse_mime_params(*ct);
  std::size_t boundaries = 0;
  for (const mime::MimeParams::Param& p : params.params) {
    if (p.name == "boundary") ++boundaries;
  }
  if (boundaries != 1) return std::nullopt;
  const std::string boundary = params.param("boundary").value_or("");
  if (boundary.empty()) return std::nullopt;

  // The delimiters are searched in the raw bytes, so that parts in 8-bit text keep every
  // byte they were signed with.
  std::string_view body = parts.body;
  const std::string delimiter = "--" + boundary;
  const std::size_t close = body.find(delimiter + "--");
  if (close != std::string_view::npos) body = body.substr(0, close);

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = body.find(delimiter, start);
    if (hit == std::string_view::npos) {
      pieces.push_back(body.substr(start));
      break;
    }
    pieces.push_back(body.substr(start, hit - start));
    if (pieces.size() > 3) return std::nullopt;
    start = hit + delimiter.size();
  }
  if (pieces.size() != 3) return std::nullopt;

  auto strip = [](std::string_view part) {
    if (part.starts_with("\r\n")) {
      part.remove_prefix(2);
    } else if (part.starts_with("\n")) {
      part.remove_prefix(1);
    }
    if (part.ends_with("\r\n")) {
      part.remove_suffix(2);
    } else if (part.ends_with("\n")) {
      part.remove_suffix(1);
    }
    return part;
  };
  return TwoParts{strip(pieces[1]), strip(pieces[2])};
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace corvane::crypto
