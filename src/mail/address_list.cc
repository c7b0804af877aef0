/*
 * Reads one raw address header into mailboxes and groups. The value is unfolded and cut into
 * tokens once; parse_address_list then splits the token list at its separators and hands each
 * stretch, as a half-open index range, to make_mailbox, which finds the address and builds the
 * texts through address_text and phrase_text. Encoded words are decoded only after the splitting,
 * so a comma or colon that comes out of one cannot break an entry. Nothing is kept between calls.
 */
#include "mail/address_list.h"

#include <optional>

#include "core/mime_header.h"

namespace corvane::mail {
namespace {

enum class Kind { kAtom, kQuoted, kComment, kLiteral, kSpecial };

// A special token holds exactly one character and an atom at least one, which later code relies on
// when it reads text[0], front() or back(); a quoted string or comment may be empty.
struct Token {
  Kind kind;
  std::string text;  // atom bytes, quoted or comment content, literal with brackets, special
  bool space_before = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_special(char c) {
  return c == '<' || c == '>' || c == ',' || c == ':' || c == ';' || c == '@' || c == '"' ||
         c == '(' || c == '[' || c == ')';
}

// Dots stay inside atoms, so "J. Smith" and "john.doe" are words of their own.
std::vector<Token> tokenize(const std::string& text) {
  std::vector<Token> tokens;
  size_t i = 0;
  bool space = false;
  while (i < text.size()) {
    char c = text[i];
    if (is_space(c)) {
      space = true;
      ++i;
      continue;
    }
    Token token{Kind::kSpecial, "", space};
    space = false;
    if (c == '"') {
      token.kind = Kind::kQuoted;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        token.text.push_back(text[i]);
      }
      ++i;
    } else if (c == '(') {
      token.kind = Kind::kComment;
      // Nested comments are counted, so "(a (b) c)" is one token with the text "a (b) c": only the
      // outer parentheses go.
      int depth = 1;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          token.text.push_back(text[++i]);
          continue;
        }
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) break;
        token.text.push_back(text[i]);
      }
      ++i;
    } else if (c == '[') {
      token.kind = Kind::kLiteral;
      size_t end = text.find(']', i);
      end = end == std::string::npos ? text.size() : end + 1;
      token.text = text.substr(i, end - i);
      i = end;
    } else if (is_special(c)) {
      token.text = std::string(1, c);
      ++i;
    } else {
      token.kind = Kind::kAtom;
      size_t start = i;
      while (i < text.size() && !is_space(text[i]) && !is_special(text[i])) ++i;
      token.text = text.substr(start, i - start);
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool is_special(const Token& t, char c) { return t.kind == Kind::kSpecial && t.text[0] == c; }
bool is_word(const Token& t) { return t.kind == Kind::kAtom || t.kind == Kind::kQuoted; }

// Address text of the tokens: words as written (quoted ones with their quotes), comments
// dropped.
std::string address_text(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    const Token& t = tokens[i];
    if (t.kind == Kind::kComment) continue;
    if (t.kind == Kind::kQuoted) {
      out += '"' + t.text + '"';
    } else {
      out += t.text;
    }
  }
  // A source route ("@relay,@relay:user@host") is obsolete; only the address counts.
  if (!out.empty() && out[0] == '@') {
    size_t colon = out.rfind(':');
    if (colon != std::string::npos) out.erase(0, colon + 1);
  }
  return out;
}

// Joins words, and specials other than "<", into a display name; comments and literals are left
// out. Decoding comes last, over the joined text, so neighbouring encoded words reach the decoder
// together.
std::string phrase_text(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::string raw;
  for (size_t i = begin; i < end; ++i) {
    const Token& t = tokens[i];
    if (!is_word(t) && !(t.kind == Kind::kSpecial && t.text != "<")) continue;
    if (!raw.empty() && (t.space_before || t.kind == Kind::kQuoted)) raw += ' ';
    raw += t.text;
  }
  return mime::decode_header_text(raw);
}

// Tries three forms in turn: an address in angle brackets, a lone word without "@", and a bare
// "local@domain". No value means that the stretch holds no address, as between two commas, and the
// caller then adds no entry.
std::optional<Mailbox> make_mailbox(const std::vector<Token>& tokens, size_t begin, size_t end) {
  Mailbox box;
  for (size_t i = begin; i < end; ++i) {
    if (!is_special(tokens[i], '<')) continue;
    size_t close = i + 1;
    while (close < end && !is_special(tokens[close], '>')) ++close;
    box.address = mime::header_bytes_to_text(address_text(tokens, i + 1, close));
    box.name = phrase_text(tokens, begin, i);
    if (box.address.empty()) return std::nullopt;
    return box;
  }
  size_t at = begin;
  while (at < end && !is_special(tokens[at], '@')) ++at;
  if (at == end) {
    // No "@": a lone local part such as "postmaster" is an address; several words are not.
    size_t words = 0;
    size_t word = end;
    for (size_t i = begin; i < end; ++i) {
      if (is_word(tokens[i])) {
        ++words;
        word = i;
      } else if (tokens[i].kind != Kind::kComment) {
        return std::nullopt;
      }
    }
    if (words != 1) return std::nullopt;
    box.address = mime::header_bytes_to_text(address_text(tokens, word, word + 1));
    return box;
  }
  // "local@domain", possibly after a name written without angle brackets.
  size_t local = at;
  // Walks back over the words before the "@" and stops at the first one with a space before it: in
  // "Name addr@host" the local part is "addr", and "Name" is left for the display name.
  while (local > begin && is_word(tokens[local - 1])) {
    --local;
    if (tokens[local].space_before) break;
  }
  // The domain runs on across white space and comments only where a dot joins its pieces
  // (the obsolete "jdoe@test . example"); any other word after a space is not part of it.
  auto domain_piece = [&](size_t i) {
    return tokens[i].kind == Kind::kAtom || tokens[i].kind == Kind::kLiteral;
  };
  size_t domain_end = at + 1;
  if (domain_end < end && domain_piece(domain_end)) {
    ++domain_end;
    for (;;) {
      // Comments are looked past without moving domain_end, so in "addr@host (Name)" the comment
      // still lies behind the domain, where the name search below finds it.
      size_t next = domain_end;
      while (next < end && tokens[next].kind == Kind::kComment) ++next;
      if (next == end || !domain_piece(next)) break;
      const bool glued = next == domain_end && !tokens[next].space_before;
      // In "test . example" the "." joins by its own front and "example" by the back of the piece
      // before it; in "addr@host Name" neither end has a dot, so "Name" stays out.
      const bool dotted =
          tokens[next].text.front() == '.' || tokens[domain_end - 1].text.back() == '.';
      if (!glued && !dotted) break;
      domain_end = next + 1;
    }
  }
  box.address = mime::header_bytes_to_text(address_text(tokens, local, domain_end));
  box.name = phrase_text(tokens, begin, local);
  if (box.name.empty()) {
    // "addr@host (Name)": the old way of naming the sender.
    for (size_t i = domain_end; i < end; ++i) {
      if (tokens[i].kind == Kind::kComment) {
        box.name = mime::decode_header_text(tokens[i].text);
        break;
      }
    }
  }
  return box;
}

}  // namespace

std::vector<AddressEntry> parse_address_list(std::string_view raw) {
  const std::vector<Token> tokens = tokenize(mime::unfold(raw));
  std::vector<AddressEntry> entries;
  std::optional<size_t> group;  // index of the open group in entries
  size_t i = 0;
  while (i < tokens.size()) {
    // Each round takes one stretch up to a separator. "Friends: a@x, b@y;" gives three: "Friends"
    // opens the group, a@x ends at the comma, b@y at the semicolon that closes the group.
    size_t start = i;
    bool angle = false;
    bool at_seen = false;
    bool group_start = false;
    bool group_end = false;
    for (; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      if (t.kind != Kind::kSpecial) continue;
      char c = t.text[0];
      if (c == '<') angle = true;
      if (c == '>') angle = false;
      // Separators inside angle brackets belong to the address, so the comma and colon of the
      // route in "<@a,@b:u@h>" split nothing.
      if (angle) continue;
      if (c == '@') at_seen = true;
      if (c == ',') break;
      if (c == ';' && group) {
        group_end = true;
        break;
      }
      if (c == ':' && !group && !at_seen) {
        group_start = true;
        break;
      }
    }
    size_t end = i;
    if (i < tokens.size()) ++i;  // the separator
    if (group_start) {
      AddressEntry entry;
      entry.is_group = true;
      entry.mailbox.name = phrase_text(tokens, start, end);
      entries.push_back(std::move(entry));
      group = entries.size() - 1;
      continue;
    }
    if (std::optional<Mailbox> box = make_mailbox(tokens, start, end)) {
      if (group) {
        entries[*group].members.push_back(std::move(*box));
      } else {
        AddressEntry entry;
        entry.mailbox = std::move(*box);
        entries.push_back(std::move(entry));
      }
    }
    // The group closes only after the mailbox has been added, since the one right before ";" is
    // still a member.
    if (group_end) group.reset();
  }
  return entries;
}

std::vector<Mailbox> all_mailboxes(const std::vector<AddressEntry>& entries) {
  std::vector<Mailbox> out;
  for (const AddressEntry& entry : entries) {
    // A group's own mailbox carries just the group's name and no address, so only its members are
    // put out.
    if (!entry.is_group) {
      out.push_back(entry.mailbox);
      continue;
    }
    for (const Mailbox& member : entry.members) out.push_back(member);
  }
  return out;
}

}  // namespace corvane::mail
