#include "updater/config.h"

#ifndef CORVANE_UPDATE_HOST
#error "CORVANE_UPDATE_HOST comes from the build settings"
#endif

namespace corvane::updater {
namespace {

std::string build_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

}  // namespace

const UpdaterConfig& default_updater_config() {
  static const UpdaterConfig config = [] {
    UpdaterConfig c;
    c.host = CORVANE_UPDATE_HOST;
    c.feed_key_hex = CORVANE_UPDATE_FEED_KEY;
    c.publisher_key_hex = CORVANE_UPDATE_PUBLISHER_KEY;
    c.publisher = CORVANE_UPDATE_PUBLISHER;
    c.team_id = CORVANE_UPDATE_TEAM_ID;
    c.running_version = CORVANE_VERSION;
    c.platform_key = build_platform_key();
    return c;
  }();
  return config;
}

std::string download_prefix(const UpdaterConfig& config) {
  return "https://" + config.host + "/downloads/desktop/";
}

std::string updater_user_agent(const UpdaterConfig& config) {
  return "corvane-desktop/" + config.running_version;
}

}  // namespace corvane::updater
