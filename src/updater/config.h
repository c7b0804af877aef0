// The updater's fixed settings: where the signed feed lives, the keys it trusts and the
// publisher an installed package must name. A build takes them from its CMake settings
// (CORVANE_UPDATE_HOST, CORVANE_UPDATE_FEED_KEY, CORVANE_UPDATE_PUBLISHER_KEY,
// CORVANE_UPDATE_PUBLISHER, CORVANE_UPDATE_TEAM_ID); nothing at run time changes them.
// Tests build a config of their own and hand it in where the updater is called.
#pragma once

#include <filesystem>
#include <string>

#include "net/http/http_client.h"

namespace corvane::updater {

struct UpdaterConfig {
  // Host (and, in tests, ":port") of the update server: the feed and every download lie
  // under "https://<host>/downloads/desktop/".
  std::string host;
  // Ed25519 public keys, 64 hexadecimal digits each: the feed-signing key (latest.json)
  // and the publisher key that signs the file list inside every package.
  std::string feed_key_hex;
  std::string publisher_key_hex;
  // The publisher name and team id a package's file list must carry, field for field.
  std::string publisher;
  std::string team_id;
  std::string running_version;  // the version of this program
  std::string platform_key;     // the one `platforms` entry this build installs
  // Tests only: the CA and name resolution of a local feed.
  net::http::TestTransport test_transport;
  // Where the program runs from; empty: found from the running executable (see install.h).
  std::filesystem::path install_root;
  // Tests only: the process the swap waits for before it moves anything (0: this one).
  int exit_pid = 0;
};

// The settings of this build.
const UpdaterConfig& default_updater_config();

// "https://<host>/downloads/desktop/".
std::string download_prefix(const UpdaterConfig& config);

// "corvane-desktop/<running version>".
std::string updater_user_agent(const UpdaterConfig& config);

}  // namespace corvane::updater
