// Fixed internal texts that several modules return. They are English only and reach the
// user unchanged, so they are kept byte for byte here rather than spelled at each site.
#pragma once

#include <string_view>

namespace corvane::texts {

// The database connection's mutex is poisoned (every accessor).
inline constexpr std::string_view kDbLock = "db lock";
// The same, from the encryption operations and closing the database.
inline constexpr std::string_view kDbLockPoisoned = "db lock poisoned";
// The credential vault's mutex is poisoned.
inline constexpr std::string_view kVaultLockPoisoned = "vault lock poisoned";
// The page VFS's key registry lock is poisoned.
inline constexpr std::string_view kVfsKeyRegistryLockPoisoned = "VFS key registry lock poisoned";
// The registry of open PST archives is poisoned.
inline constexpr std::string_view kPstLockPoisoned = "pst lock poisoned";
// A PST file handle's lock is poisoned.
inline constexpr std::string_view kPstIoLockPoisoned = "PST I/O lock poisoned";

// The database slot holds no connection (locked store); German in both UI languages.
inline constexpr std::string_view kDatabaseLocked =
    "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.";

}  // namespace corvane::texts
