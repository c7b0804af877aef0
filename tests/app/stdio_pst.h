// The PST steps that line-transport tests share: opening an archive through the file
// dialog as the user does, and sending a migration of the whole archive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "stdio_program.h"

namespace corvane::testing {

// Opens the archive at `path` through pst_pick_and_open and its dialog; its id, or "" with
// a test failure. `next_id` numbers the calls and moves on.
inline std::string open_pst_through_dialog(Program& program, int& next_id,
                                           const std::filesystem::path& path) {
  const int id = next_id++;
  program.send({{"id", id}, {"window", "main"}, {"cmd", "pst_pick_and_open"}, {"args", nlohmann::json::object()}});
  nlohmann::json line = program.next_line();
  // Events of a synchronisation may still come first.
  while (!line.is_null() && !line.contains("dialog")) line = program.next_line();
  EXPECT_TRUE(line.contains("dialog")) << line.dump();
  if (!line.contains("dialog")) return "";
  program.send({{"dialogAnswer", line["dialog"]}, {"paths", {path.string()}}});
  nlohmann::json opened = program.answer(id);
  EXPECT_TRUE(opened.contains("ok")) << opened.dump();
  return opened.contains("ok") ? opened["ok"]["id"].get<std::string>() : "";
}

// Sends a migration of the whole archive into the account; the call's id.
inline int send_pst_migration(Program& program, int& next_id, const std::string& archive,
                              const std::string& account) {
  const int id = next_id++;
  program.send({{"id", id}, {"window", "main"}, {"cmd", "pst_migrate_folder_tree"},
                {"args", {{"archiveId", archive}, {"targetAccountId", account}}}});
  return id;
}

}  // namespace corvane::testing
