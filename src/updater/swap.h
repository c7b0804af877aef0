// Replacing an installation file by file. An install root holds other programs' files
// beside ours (`cmake --install --prefix ~/.local` puts us into the user's ~/.local, with
// our data folder under share/), so an update touches exactly the files it installed:
//   - the files of an installation are the ones its signed file list names, kept in the
//     root as "<root>/lib/corvane-desktop/corvane-update.list" (and ".sig"); a root
//     without that list holds, as ours, only "bin/corvane-desktop", the running program;
//   - the new package's files are placed; installed files it no longer names are taken
//     away; nothing else in the root is ever moved, written or removed;
//   - where that cannot be told for certain (a list that does not check out, a file of the
//     package that is there but not ours, an installed file changed since, a link on the
//     way, another file system), there is no plan, and the caller shows the package.
// The swap is undoable until the new version has started once: the files it replaces
// and removes move into "<root>/lib/corvane-desktop/update-<32 hex>/previous", its undo
// steps are written to "undo" in that folder before the first change, and "pending" tells
// that the swap is complete. confirm_started_install, called by a program that has started,
// drops that folder (the previous version goes); the swap script undoes the steps when the
// new program ends without having done so.
//
// Thread-safety: one swap at a time (the caller holds the update download lock); the
// functions block on the disk.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/file_system.h"
#include "updater/config.h"
#include "updater/package.h"

namespace corvane::updater {

inline constexpr const char* kProgramPath = "bin/corvane-desktop";
// The files in an update folder: the undo steps, and the marks of a swap under way and of
// a complete one.
inline constexpr const char* kUndoName = "undo";
inline constexpr const char* kSwappingMark = "swapping";
inline constexpr const char* kPendingMark = "pending";
inline constexpr const char* kPreviousName = "previous";

struct SwapStep {
  enum class Action {
    kAdd,      // a new file of the package; nothing was there
    kReplace,  // a file we installed, replaced by the package's
    kRemove,   // a file we installed that the package no longer has
  };
  std::string path;  // relative to the root, as in a file list
  Action action;
};

struct SwapPlan {
  std::filesystem::path root;
  std::vector<std::string> new_folders;  // relative, each after its parent
  std::vector<SwapStep> steps;
};

// The installed file list of `root`, checked with the publisher key, the publisher, the
// team and this program's version; nothing when the root has none. An error when one is
// there but does not check out.
[[nodiscard]] Result<std::optional<FileList>> read_installed_list(const UpdaterConfig& config,
                                                                  const std::filesystem::path& root);

// The plan that replaces the installation in `root` with the files of `next` (a verified
// package list) and records `next` as the installed list; an error (kRefused) naming why
// it cannot be told what to replace, or why it cannot be done (a folder it cannot write
// in). Changes nothing but the probe files of probe_writable.
[[nodiscard]] Result<SwapPlan> plan_swap(const UpdaterConfig& config, const std::filesystem::path& root,
                                         const FileList& next);

// Carries out `plan` with the files of `staged` (a tree holding every added and replaced
// path) inside `update_dir` (a new folder in the root's kOwnFolder, on the root's file
// system): writes the undo steps, marks the swap, moves the files, marks it complete.
// On a failure the steps done so far are undone and the error returned.
[[nodiscard]] Status apply_swap(platform::FileSystem& files, const SwapPlan& plan,
                                const std::filesystem::path& staged,
                                const std::filesystem::path& update_dir);

// Undoes the steps written in `update_dir` (any of them may not have happened yet) and
// removes the folder. When a saved file cannot be put back, the folder stays, marked as a
// swap not finished (so the next start undoes it again), and that error is returned.
[[nodiscard]] Status undo_swap(platform::FileSystem& files, const std::filesystem::path& root,
               const std::filesystem::path& update_dir);

// For a program that has started: every complete swap in its install root is kept (its
// previous files go), an interrupted one is undone, leftovers of a preparation are
// removed. Does nothing when the program does not run from an install root.
void confirm_started_install(const UpdaterConfig& config);

// Whether `name` is the name of an update folder ("update-" and 32 lower-case hex digits).
bool is_update_folder_name(std::string_view name);

}  // namespace corvane::updater
