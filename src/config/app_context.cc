/*
 * Assembles the immutable application context: built-in configuration, package details, window
 * icon, assets and permissions. build_app_context is the entry point and fills one object step by
 * step, running the built-in version and development URL through the parsers here, so a malformed
 * constant surfaces as an error instead of a half-filled context. The icon is drawn in code by
 * testing each pixel centre against a few line segments.
 */
#include "config/app_context.h"

#include <charconv>
#include <cmath>

namespace corvane::config {
namespace {

Error build_fault(std::string what) { return Error::message(std::move(what)); }

// Accepts plain decimal digits with no leading zero: "0" and "10" pass, "01" and the empty string
// do not. Comparing the end pointer rejects trailing characters, and a value beyond 64 bits fails
// through the error code.
Result<std::uint64_t> parse_numeric_identifier(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return build_fault("invalid version number");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    return build_fault("invalid version number");
  }
  return value;
}

Result<UrlParts> parse_dev_url(std::string_view url) {
  UrlParts parts;
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return build_fault("invalid URL");
  parts.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    // The 16-bit type makes from_chars reject ports above 65535; an empty port after the colon is
    // rejected as well.
    std::uint16_t port = 0;
    std::string_view digits = authority.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return build_fault("invalid URL port");
    }
    parts.port = port;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return build_fault("invalid URL host");
  parts.host = std::string(authority);
  return parts;
}

MainWindowDefinition main_window() {
  MainWindowDefinition w;
  w.label = "main";
  w.page = "index.html";
  w.title = kProductName;
  w.width = 1340;
  w.height = 860;
  w.min_width = 880;
  w.min_height = 580;
  return w;
}

PackagingSettings packaging() {
  PackagingSettings p;
  p.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
             "icons/icon.ico",  "icons/icon.icns",   "icons/icon.png"};
  p.macos_minimum_system_version = "10.13";
  p.other_minimum_system_version = "15.0";
  p.dmg_window_width = 660;
  p.dmg_window_height = 400;
  p.dmg_app_x = 180;
  p.dmg_app_y = 170;
  p.dmg_link_x = 480;
  p.dmg_link_y = 170;
  return p;
}

// Distance from point (x, y) to the segment (ax, ay)-(bx, by).
double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // Position of the point's projection along the segment, 0 at the first end and 1 at the second.
  // The clamp below makes points beyond an end measure to that end. The two ends must differ, or
  // this divides by zero.
  double t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
  t = std::fmax(0.0, std::fmin(1.0, t));
  double px = ax + t * dx - x, py = ay + t * dy - y;
  return std::sqrt(px * px + py * py);
}

bool shield_outline(double x, double y) {
  // Shield: flat top from (8,6) to (24,6), sides down to y=16, then meeting at (16,27).
  const double segments[][4] = {{8, 6, 24, 6},   {8, 6, 8, 16},    {24, 6, 24, 16},
                                {8, 16, 16, 27}, {24, 16, 16, 27}};
  for (const auto& s : segments) {
    // Half the stroke width. A pixel centre at y = 5.5 or 6.5 lies 0.5 from the top edge and is
    // drawn, while 7.5 lies 1.5 away and is not, so that edge is two pixels thick.
    if (segment_distance(x, y, s[0], s[1], s[2], s[3]) <= 0.9) return true;
  }
  return false;
}

bool arrows(double x, double y) {
  // Upper arrow pointing right, lower arrow pointing left.
  const double segments[][4] = {{11, 11, 21, 11}, {21, 11, 18, 8.5}, {21, 11, 18, 13.5},
                                {11, 18, 21, 18}, {11, 18, 14, 15.5}, {11, 18, 14, 20.5}};
  for (const auto& s : segments) {
    if (segment_distance(x, y, s[0], s[1], s[2], s[3]) <= 0.8) return true;
  }
  return false;
}

}  // namespace

// The pieces join into one string, so each directive needs its own "; " even at the end of a
// piece. Scripts are limited to the app's own origin, while images may also come from any https
// host.
const char* const kContentSecurityPolicy =
    "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob: https:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self' data:; "
    "frame-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is cut off first because it may itself contain "-": in "1.2.3+a-b" the dash
  // belongs to the metadata. The pre-release goes next, so that its dots are not counted among the
  // version's.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (v.build_metadata.empty()) return build_fault("invalid version build part");
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return build_fault("invalid version pre-release part");
    text = text.substr(0, dash);
  }
  std::size_t dot1 = text.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return build_fault("invalid version");
  CV_ASSIGN_OR_RETURN(v.major, parse_numeric_identifier(text.substr(0, dot1)));
  CV_ASSIGN_OR_RETURN(v.minor, parse_numeric_identifier(text.substr(dot1 + 1, dot2 - dot1 - 1)));
  CV_ASSIGN_OR_RETURN(v.patch, parse_numeric_identifier(text.substr(dot2 + 1)));
  return v;
}

Icon default_window_icon() {
  Icon icon;
  icon.width = 32;
  icon.height = 32;
  // Four bytes per pixel, 4096 in all, row by row from the top left.
  icon.rgba.reserve(32 * 32 * 4);
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      // Sampling at the pixel centre keeps the strokes symmetric about the whole-number
      // coordinates of the outlines.
      double x = col + 0.5, y = row + 0.5;
      bool white = shield_outline(x, y) || arrows(x, y);
      icon.rgba.push_back(white ? 255 : 37);
      icon.rgba.push_back(white ? 255 : 99);
      icon.rgba.push_back(white ? 255 : 176);
      icon.rgba.push_back(255);
    }
  }
  return icon;
}

// A parse failure returns at once and drops the partly filled context. On success the caller
// receives it as const, so it is not changed through that pointer.
Result<std::shared_ptr<const AppContext>> build_app_context(AssetSource assets) {
  auto ctx = std::make_shared<AppContext>();
  BuiltinConfig& c = ctx->config;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows.push_back(main_window());
  c.content_security_policy = kContentSecurityPolicy;
  CV_ASSIGN_OR_RETURN(c.dev_url, parse_dev_url("http://127.0.0.1:1420/"));
  c.frontend_dist = "../dist";
  c.packaging = packaging();
  PackageDetails& p = ctx->package;
  p.name = kProductName;
  CV_ASSIGN_OR_RETURN(p.version, parse_semver(kVersion));
  p.authors = "corvane GbR";
  p.description = "corvane Desktop - Offline-First Sovereign Mail & Groupware Client";
  p.package_name = "corvane-desktop";
  ctx->default_window_icon = default_window_icon();
  ctx->assets = std::move(assets);
  ctx->catalogue = build_permission_catalogue();
  // Needs the finished catalogue from the line before.
  ctx->permissions = build_window_permissions(ctx->catalogue);
  return std::shared_ptr<const AppContext>(std::move(ctx));
}

}  // namespace corvane::config
