// How message_bodies.html_body holds the HTML body of a message whose HTML body is nothing
// but its own text body made HTML (text_to_html_body, which the parser gives every
// plain-text-only message). That copy is not stored beside the text: the column holds a
// one-byte BLOB instead, and the reader of the row makes the copy again from the stored
// text, so every answer built from the row stays the same. Bodies are always stored as
// TEXT, so no real body, and no row stored with the copy, can be taken for it. The BLOB is
// not empty, so the bodies upsert lets it replace a stored body as the copy would.
#pragma once

#include <cstdint>
#include <span>

#include "storage/sqlite.h"

namespace corvane::mail {

std::span<const std::uint8_t> html_copy_mark();

// Whether column `col` of the row holds the mark.
bool holds_html_copy_mark(const storage::Statement& row, int col);

}  // namespace corvane::mail
