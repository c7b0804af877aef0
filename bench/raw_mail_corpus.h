// Reproducible raw RFC 5322 messages for the ingest and search benchmarks: message i of a
// seed is always the same bytes, and each can be made on its own (any order, any thread).
//
// Shape: German (60%) and English text of about 1.5 KB from the word lists of mail_corpus.h,
// 40% of the messages multipart/alternative with an HTML part, about 15% multipart/mixed
// with one to two base64 attachments of 4 to 64 KiB of incompressible bytes (PDF, PNG,
// DOCX), encoded-word subjects and sender names where they are not ASCII, a Date in the
// six years from 2020, Authentication-Results, and one sender in 24 with each first name.
// The dates are random over the six years, or, for a corpus of `in_order_of` messages,
// rising with the index as in a real mailbox (every other byte stays the same).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "mail_corpus.h"

namespace corvane::bench {

struct RawMessage {
  std::string bytes;
  bool has_attachment = false;
};

namespace raw_corpus_detail {

using corpus_detail::Rng;

inline std::string base64(std::string_view in, std::size_t line = 76) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 4 / 3 + (line > 0 ? in.size() / line * 2 : 0) + 8);
  std::size_t col = 0;
  auto put = [&](char c) {
    out += c;
    if (line > 0 && ++col == line) {
      out += "\r\n";
      col = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  if (col != 0 && line > 0) out += "\r\n";
  return out;
}

inline bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An RFC 2047 encoded word when the text is not ASCII.
inline std::string header_text(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  return "=?UTF-8?B?" + base64(s, 0) + "?=";
}

inline std::string rfc5322_date(int64_t seconds) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string iso = corpus_detail::utc_text(seconds);  // YYYY-MM-DDTHH:MM:SS+00:00
  int month = std::stoi(iso.substr(5, 2));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %s %s %s %s +0000", kDays[(seconds / 86400) % 7],
                iso.substr(8, 2).c_str(), kMonths[month - 1], iso.substr(0, 4).c_str(),
                iso.substr(11, 8).c_str());
  return buf;
}

}  // namespace raw_corpus_detail

// Message `index` of the corpus of `seed`; dates in index order when `in_order_of` (the
// corpus's size) is not 0.
inline RawMessage raw_corpus_message(uint64_t seed, uint64_t index, uint64_t in_order_of = 0) {
  using namespace corpus_detail;
  using namespace raw_corpus_detail;
  Rng rng(seed * 0x9E3779B97F4A7C15ULL + index * 0xD1B54A32D192ED03ULL + 1);
  bool german = rng.percent(60);
  std::string first(rng.pick(kFirstNames));
  std::string last(rng.pick(kLastNames));
  std::string from_name = first + " " + last;
  std::string from_addr = ascii_fold(first) + "." + ascii_fold(last) + std::to_string(rng.below(3000)) +
                          "@" + std::string(rng.pick(kDomains));
  std::string subject = words(rng, german, 20 + rng.below(40));
  std::string text = words(rng, german, 1200 + rng.below(600));
  constexpr uint64_t kSpan = 200000000;
  const uint64_t drawn = rng.below(kSpan);  // drawn either way: the rest stays the same bytes
  const uint64_t step = in_order_of > 0 ? std::max<uint64_t>(1, kSpan / in_order_of) : 0;
  const int64_t date = 1577836800 + static_cast<int64_t>(step > 0 ? index * step + drawn % step : drawn);
  std::string mid = std::to_string(rng.next()) + "." + std::to_string(index) + "@" +
                    std::string(rng.pick(kDomains));

  RawMessage out;
  std::string& m = out.bytes;
  m.reserve(4096);
  m += "Return-Path: <" + from_addr + ">\r\n";
  m += "Received: from mx" + std::to_string(rng.below(9)) + ".example (mx.example [192.0.2." +
       std::to_string(rng.below(250)) + "])\r\n\tby mail.example with ESMTPS id " +
       std::to_string(rng.next() % 100000000) + "\r\n\tfor <lena.schmidt@example.de>; " +
       rfc5322_date(date) + "\r\n";
  m += "Authentication-Results: mail.example; spf=" + std::string(rng.percent(90) ? "pass" : "softfail") +
       " smtp.mailfrom=" + from_addr + "; dkim=" + (rng.percent(85) ? "pass" : "none") +
       " header.d=example.de; dmarc=" + (rng.percent(80) ? "pass" : "none") + "\r\n";
  m += "Date: " + rfc5322_date(date) + "\r\n";
  m += "From: " + header_text(from_name) + " <" + from_addr + ">\r\n";
  m += "To: Lena Schmidt <lena.schmidt@example.de>\r\n";
  if (rng.percent(20)) {
    m += "Cc: " + ascii_fold(std::string(rng.pick(kFirstNames))) + "@" +
         std::string(rng.pick(kDomains)) + "\r\n";
  }
  m += "Subject: " + header_text(subject) + "\r\n";
  m += "Message-ID: <" + mid + ">\r\n";
  m += "MIME-Version: 1.0\r\n";

  const bool html = rng.percent(40);
  const bool attach = rng.percent(15);
  out.has_attachment = attach;
  std::string text_part = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                          "8bit\r\n\r\n" + text + "\r\n";
  std::string body_part = text_part;
  if (html) {
    std::string h = "<html><head><meta charset=\"utf-8\"></head><body><div style=\"font-family:"
                    "Arial\"><p>" + text + "</p></div></body></html>";
    body_part = "Content-Type: multipart/alternative; boundary=\"alt-" + std::to_string(index) +
                "\"\r\n\r\n--alt-" + std::to_string(index) + "\r\n" + text_part + "--alt-" +
                std::to_string(index) + "\r\nContent-Type: text/html; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\n" + h + "\r\n--alt-" +
                std::to_string(index) + "--\r\n";
  }
  if (!attach) {
    m += body_part;
    return out;
  }
  const std::string boundary = "mix-" + std::to_string(index);
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + "\r\n" + body_part;
  int count = rng.percent(20) ? 2 : 1;
  static constexpr std::array<std::array<const char*, 2>, 3> kKinds = {{
      {"application/pdf", ".pdf"},
      {"image/png", ".png"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
  }};
  for (int k = 0; k < count; ++k) {
    const auto& kind = kKinds[rng.below(kKinds.size())];
    std::string name = (german ? "Rechnung_" : "invoice_") + std::to_string(rng.below(100000)) + kind[1];
    std::string bytes(4096 + rng.below(61440), '\0');
    for (std::size_t p = 0; p < bytes.size(); p += 8) {
      uint64_t v = rng.next();
      for (std::size_t b = 0; b < 8 && p + b < bytes.size(); ++b) bytes[p + b] = char(v >> (8 * b));
    }
    m += "--" + boundary + "\r\nContent-Type: " + std::string(kind[0]) + "; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(bytes);
  }
  m += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace corvane::bench
