// The operating system and processor names that diagnostics, system information and
// support tickets report: those of the platform this binary was built for.
#pragma once

#include <string_view>

namespace corvane::config {

#if defined(__APPLE__)
inline constexpr std::string_view kPlatformOs = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kPlatformOs = "linux";
#else
inline constexpr std::string_view kPlatformOs = "unknown";
#endif

#if defined(__x86_64__)
inline constexpr std::string_view kPlatformArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformArch = "aarch64";
#else
inline constexpr std::string_view kPlatformArch = "unknown";
#endif

}  // namespace corvane::config
