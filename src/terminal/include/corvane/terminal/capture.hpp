#pragma once
// The terminal's capture files: the folder sweep, owner-only creation, and
// writing a capture out as plain text without holding it in memory.

#include <QFile>
#include <QString>

#include <memory>

namespace corvane::terminal {

inline constexpr qint64 CAPTURE_MAX_AGE_S = 86400;

// "~/.corvane/captures", created when missing; empty on failure.
QString capture_dir();

// Deletes entries named "term-*" last modified more than `max_age_s` ago.
// An entry that cannot be deleted is skipped.
void sweep_captures(const QString& dir, qint64 max_age_s = CAPTURE_MAX_AGE_S);

// Creates (truncates) `path` readable and writable by the owner only.
std::unique_ptr<QFile> create_private_file(const QString& path);

// Writes the first `limit` bytes of `capture` to `dest` as plain text (UTF-8,
// escapes removed, the platform's line ends), reading in pieces. When the text
// is blank (or there is no capture), `fallback` is written instead. Either the
// whole text reaches `dest` or `dest` is left as it was.
bool save_capture_as_text(const QString& capture, qint64 limit, const QString& dest,
                          const QString& fallback);

}  // namespace corvane::terminal
