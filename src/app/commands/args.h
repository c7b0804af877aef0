// Readers of the arguments of a call, after the table's argument checks ran: a value of
// the wrong type reads as missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::app {

// The text under `key`, or "" when it is missing or not a string.
inline std::string arg_text(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  return (it != args.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// The text under `key`, or nothing when it is missing, null or not a string.
inline std::optional<std::string> opt_text_arg(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The boolean under `key`, or nothing when it is missing, null or not a boolean.
inline std::optional<bool> opt_bool_arg(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The whole number under `key`, or nothing when it is missing, null or not one.
inline std::optional<std::int64_t> opt_int_arg(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The texts of the array under `key`; items that are no text are skipped, and a missing
// or non-array value gives none.
inline std::vector<std::string> text_list_arg(const nlohmann::json& args, std::string_view key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace corvane::app
