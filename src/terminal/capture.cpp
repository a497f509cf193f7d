/*
 * Handles the capture files on disk: the capture folder, the age sweep, owner-only creation, and
 * conversion of one capture to plain text. The conversion streams the capture a chunk at a time
 * through a UTF-8 decoder, the escape stripper and line-end normalisation. Output goes through a
 * QSaveFile, so a failure at any step cancels the write and leaves the destination as it was.
 * Leading whitespace is held back until real text arrives, which lets an all-blank capture be
 * replaced by the fallback.
 */
#include "corvane/terminal/capture.hpp"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextCodec>
#include <QTextDecoder>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "corvane/terminal/text_filter.hpp"

namespace corvane::terminal {

namespace {

// One mebibyte per read, so memory stays bounded whatever the capture's length.
constexpr qint64 CHUNK = 1 << 20;

bool blank(const QString& s) {
  for (QChar c : s)
    if (!c.isSpace()) return false;
  return true;
}

}  // namespace

QString capture_dir() {
  const QString dir = QDir::homePath() + QStringLiteral("/.corvane/captures");
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(dir)) return {};
  return dir;
}

void sweep_captures(const QString& dir, qint64 max_age_s) {
  const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-max_age_s);
  const QFileInfoList entries =
      QDir(dir).entryInfoList({QStringLiteral("term-*")}, QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& fi : entries) {
    // With max_age_s 86400, a file last written 25 hours ago is removed and one written 23 hours
    // ago is kept.
    if (fi.lastModified().toUTC() < cutoff) QFile::remove(fi.absoluteFilePath());
  }
}

std::unique_ptr<QFile> create_private_file(const QString& path) {
  auto file = std::make_unique<QFile>(path);
#ifndef _WIN32
  // Created 0600 from the start: the capture holds everything the session showed.
  const QByteArray native = QFile::encodeName(path);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of child processes.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);  // an older file of that name keeps its mode otherwise
  // On success QFile owns the descriptor and closes it; on failure it is closed here.
  if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return nullptr;
  }
#else
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) return nullptr;
#endif
  return file;
}

bool save_capture_as_text(const QString& capture, qint64 limit, const QString& dest,
                          const QString& fallback) {
  auto write_fallback = [&] {
    QSaveFile out(dest);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    if (out.write(fallback.toUtf8()) < 0) {
      out.cancelWriting();
      return false;
    }
    return out.commit();
  };

  QFile in(capture);
  // An empty path or an unreadable capture goes straight to the fallback text.
  if (capture.isEmpty() || !in.open(QIODevice::ReadOnly)) return write_fallback();

  QSaveFile out(dest);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
  // One decoder serves all chunks, so a multi-byte character split between two reads is completed
  // by the next one.
  QTextDecoder decoder(QTextCodec::codecForName("UTF-8"));
  EscapeStripper stripper;
  bool seen_text = false;
  QString held_blank;  // blank text is only written once something else follows
  auto emit_text = [&](const QString& text) {
    if (text.isEmpty()) return true;
    if (!seen_text) {
      if (blank(text)) {
        held_blank += text;
        return true;
      }
      seen_text = true;
      if (out.write(held_blank.toUtf8()) < 0) return false;
      held_blank.clear();
    }
    return out.write(text.toUtf8()) >= 0;
  };

  qint64 left = limit;
  QByteArray buf;
  while (left > 0) {
    // Never reads past `limit`: with a limit of 2.5 MiB the reads are 1, 1 and 0.5 MiB.
    buf = in.read(std::min(left, CHUNK));
    if (buf.isEmpty()) break;
    left -= buf.size();
    if (!emit_text(normalise_line_ends(stripper.push(decoder.toUnicode(buf), false)))) {
      out.cancelWriting();
      return false;
    }
  }
  if (in.error() != QFileDevice::NoError) {
    out.cancelWriting();
    return false;
  }
  // A character cut off by the end of the capture is undecodable.
  QString tail = decoder.needsMoreData() ? QString(QChar::ReplacementCharacter) : QString();
  if (!emit_text(normalise_line_ends(stripper.push(tail, true)))) {
    out.cancelWriting();
    return false;
  }
  // Only whitespace was seen, so the held text is discarded and the fallback is written instead.
  if (!seen_text) {
    out.cancelWriting();
    return write_fallback();
  }
  return out.commit();
}

}  // namespace corvane::terminal
