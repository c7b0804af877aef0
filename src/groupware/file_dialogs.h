// Internal helpers of the groupware commands that work on files the user picks: one path
// from a dialog, bounded reads, the texts of unusable choices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"
#include "platform/file_system.h"
#include "runtime/desktop_services.h"

namespace corvane::groupware {

// "Ausgewählte Datei ist ungültig." / "Selected file is invalid."
Error invalid_file_error();
// "Ausgewählter Speicherpfad ist ungültig." / "Selected save path is invalid."
Error invalid_save_path_error();

// Shows the dialog and waits: nothing when cancelled; `invalid` when the answer names no
// usable file-system path (none, several, an empty or relative one).
[[nodiscard]] Result<std::optional<std::filesystem::path>> ask_for_one_path(
    runtime::DesktopServices& desktop, const runtime::DialogRequest& request, const Error& invalid);

// The file's first bytes, at most limit + 1 of them: a result longer than `limit` means
// the file is larger than allowed, however its size was reported before.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_at_most(platform::FileSystem& fs,
                                                             const std::filesystem::path& path,
                                                             std::uint64_t limit);

}  // namespace corvane::groupware
