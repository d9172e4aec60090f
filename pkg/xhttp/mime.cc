#include "pkg/xhttp/mime.h"

#include <cctype>
#include <cstring>
#include <random>

namespace vt::xhttp {

using core::Error;

namespace {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace

core::Error ParseMediaType(std::string_view text, MediaType& out) {
  size_t semi = text.find(';');
  out.type = LowerASCII(TrimSpace(text.substr(0, semi)));
  if (out.type.find('/') == std::string::npos)
    return Error("mime: expected slash after first token");
  std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
  while (!rest.empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      if (TrimSpace(rest).empty()) break;
      return Error("mime: invalid media parameter");
    }
    std::string key = LowerASCII(TrimSpace(rest.substr(0, eq)));
    rest = rest.substr(eq + 1);
    size_t lead = rest.find_first_not_of(" \t");
    rest = lead == std::string_view::npos ? "" : rest.substr(lead);
    std::string val;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      if (i >= rest.size()) return Error("mime: invalid media parameter");
      rest = rest.substr(i + 1);
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      val = TrimSpace(rest.substr(0, next));
      rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    }
    if (key.empty()) return Error("mime: invalid media parameter");
    out.params[key] = val;
  }
  return Error();
}

std::pair<std::vector<std::string>, core::Error> SplitMultipart(std::string_view body,
                                                                const std::string& boundary) {
  std::vector<std::string> parts;
  if (boundary.empty()) return {parts, Error("multipart: boundary is empty")};
  const std::string delim = "--" + boundary;
  size_t pos = body.substr(0, delim.size()) == delim ? 0 : body.find("\n" + delim);
  if (pos == std::string_view::npos) return {parts, Error("multipart: NextPart: EOF")};
  if (pos != 0) ++pos;
  for (;;) {
    size_t after = pos + delim.size();
    if (body.substr(after, 2) == "--") return {parts, Error()};
    size_t eol = body.find('\n', after);
    if (eol == std::string_view::npos) return {parts, Error("multipart: NextPart: EOF")};
    // The part's header lines end at an empty line.
    size_t line = eol + 1;
    for (;;) {
      size_t end = body.find('\n', line);
      if (end == std::string_view::npos) return {parts, Error("multipart: NextPart: EOF")};
      std::string_view l = body.substr(line, end - line);
      line = end + 1;
      if (l.empty() || l == "\r") break;
    }
    size_t next = body.find("\n" + delim, line - 1);
    if (next == std::string_view::npos || next < line - 1) {
      return {parts, Error("unexpected EOF")};
    }
    size_t content_end = next;
    if (content_end > line && body[content_end - 1] == '\r') --content_end;
    parts.emplace_back(content_end > line ? body.substr(line, content_end - line) : "");
    pos = next + 1;
  }
}

std::string RandomBoundary() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 60; ++i) out.push_back(kHex[rng() & 15]);
  return out;
}

void MultipartWriter::Part(const std::vector<std::pair<std::string, std::string>>& header,
                           std::string_view body) {
  out_ += first_ ? "--" : "\r\n--";
  first_ = false;
  out_ += boundary_;
  out_ += "\r\n";
  for (const auto& [k, v] : header) {
    out_ += k;
    out_ += ": ";
    out_ += v;
    out_ += "\r\n";
  }
  out_ += "\r\n";
  out_.append(body.data(), body.size());
}

std::string MultipartWriter::Close() {
  out_ += first_ ? "--" : "\r\n--";
  out_ += boundary_;
  out_ += "--\r\n";
  return std::move(out_);
}

namespace {

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: the pattern, case-insensitive, after leading white space, followed by a
// space or ">".
bool HTMLSig(std::string_view d, std::string_view pat) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  if (d.size() - i < pat.size() + 1) return false;
  for (size_t k = 0; k < pat.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(d[i + k]);
    unsigned char p = static_cast<unsigned char>(pat[k]);
    if (p >= 'A' && p <= 'Z') c &= 0xDF;
    if (c != p) return false;
  }
  return IsTT(static_cast<unsigned char>(d[i + pat.size()]));
}

// A masked signature: (data & mask) == pattern, optionally after leading white space.
bool MaskedSig(std::string_view d, std::string_view mask, std::string_view pat, bool skip_ws) {
  size_t i = 0;
  if (skip_ws) {
    while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  }
  if (d.size() - i < pat.size()) return false;
  for (size_t k = 0; k < pat.size(); ++k) {
    if ((static_cast<unsigned char>(d[i + k]) & static_cast<unsigned char>(mask[k])) !=
        static_cast<unsigned char>(pat[k]))
      return false;
  }
  return true;
}

bool Prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint8_t(d[3]);
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  std::string_view d = data.substr(0, 512);
  static const char* const kHTML[] = {"<!DOCTYPE HTML",
                                      "<HTML",
                                      "<HEAD",
                                      "<SCRIPT",
                                      "<IFRAME",
                                      "<H1",
                                      "<DIV",
                                      "<FONT",
                                      "<TABLE",
                                      "<A",
                                      "<STYLE",
                                      "<TITLE",
                                      "<B",
                                      "<BODY",
                                      "<BR",
                                      "<P",
                                      "<!--"};
  for (const char* p : kHTML) {
    if (HTMLSig(d, p)) return "text/html; charset=utf-8";
  }
  if (MaskedSig(d, std::string_view("\xFF\xFF\xFF\xFF\xFF", 5), "<?xml", true))
    return "text/xml; charset=utf-8";
  struct Exact {
    std::string_view sig;
    const char* type;
  };
  static const Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {".snd"sv, "audio/basic"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"ID3"sv, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
  };
  for (const Exact& e : kExact) {
    if (Prefix(d, e.sig)) return e.type;
  }
  if (d.size() >= 12 && Prefix(d, "RIFF")) {
    std::string_view kind = d.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (d.size() >= 12 && Prefix(d, "FORM") && d.substr(8, 4) == "AIFF") return "audio/aiff";
  if (IsMP4(d)) return "video/mp4";
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (Prefix(d, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (Prefix(d, "OTTO")) return "font/otf";
  if (Prefix(d, "ttcf")) return "font/collection";
  for (char ch : d) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vt::xhttp
