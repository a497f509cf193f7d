/*
 * Reads and writes the per-user JSON files. Both read_json_file and write_json_file go through
 * parse_file, which reports an open, read, parse or shape failure as text. A file that fails is
 * renamed by move_aside with a line in the user's log, so it is never overwritten. Writes go
 * through QSaveFile, which replaces the target only on commit.
 */
#include "gui/json_file.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "gui/user_log.hpp"

namespace corvane::gui {
namespace {

QString parse_message(const std::exception& e) {
  // nlohmann prefixes "[json.exception.parse_error.101] ": the user needs the rest.
  QString text = QString::fromUtf8(e.what());
  // Text without the prefix, or without a following "] ", is returned unchanged.
  if (text.startsWith(QLatin1String("[json.exception."))) {
    const int end = text.indexOf(QLatin1String("] "));
    if (end > 0) text = text.mid(end + 2);
  }
  return text;
}

struct Parsed {
  std::optional<Json> value;
  QString error;
};

Parsed parse_file(const QString& path, const JsonShapeCheck& shape) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {std::nullopt, file.errorString()};
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return {std::nullopt, file.errorString()};
  try {
    Json value = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (shape) {
      // A document that parses but fails the shape check is handled like a parse failure, so it
      // too gets moved aside.
      if (QString wrong = shape(value); !wrong.isEmpty()) return {std::nullopt, wrong};
    }
    return {std::move(value), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, parse_message(e)};
  }
}

// Renames the file to PATH.bad-STAMP (a free name) and says so in the log.
// Returns the new path, or empty when it could not be moved.
QString move_aside(const QString& path, const QString& reason) {
  // If PATH.bad-STAMP exists, PATH.bad-STAMP-2, -3 and so on are tried until a free name is found.
  const QString base = path + QStringLiteral(".bad-") +
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString target = base;
  for (int n = 2; QFileInfo::exists(target); ++n) target = base + QLatin1Char('-') + QString::number(n);
  QFile file(path);
  if (file.rename(target)) {
    user_log(QStringLiteral("[WARNING] %1 could not be read (%2); moved it aside to %3").arg(path, reason, target));
    return target;
  }
  user_log(QStringLiteral("[ERROR] %1 could not be read (%2) and could not be moved aside (%3); it is left as it is")
               .arg(path, reason, file.errorString()));
  return {};
}

}  // namespace

QString user_dir() { return QDir::homePath() + QStringLiteral("/.corvane"); }

QString user_file(const QString& name) { return user_dir() + QLatin1Char('/') + name; }

JsonReadResult read_json_file(const QString& path, const JsonShapeCheck& shape) {
  // A missing file gives an empty result: no value, no move and no error.
  if (!QFileInfo::exists(path)) return {};
  Parsed parsed = parse_file(path, shape);
  if (parsed.value) return {std::move(parsed.value), {}, {}};
  // moved_to stays empty when the rename failed, while error still says why.
  return {std::nullopt, move_aside(path, parsed.error), parsed.error};
}

// Indent of 2, every non-ASCII character escaped, and invalid UTF-8 replaced by U+FFFD instead of
// throwing.
std::string dump_json(const Json& value) { return value.dump(2, ' ', true, Json::error_handler_t::replace); }

QString write_json_file(const QString& path, const Json& value, const JsonShapeCheck& shape) {
  // Another program (or an older crash) may have left a broken file since we
  // read it: keep it for the user rather than replace it.
  if (QFileInfo::exists(path)) {
    // A present file that still parses and passes the shape check is simply replaced.
    Parsed existing = parse_file(path, shape);
    if (!existing.value && move_aside(path, existing.error).isEmpty())
      return QStringLiteral("%1 could not be read (%2) and could not be moved aside").arg(path, existing.error);
  }
  const QString folder = QFileInfo(path).absolutePath();
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) return QStringLiteral("cannot create the folder %1").arg(folder);
  const std::string text = dump_json(value);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    const QString error = file.errorString();
    // cancelWriting discards the temporary file, so the old file stays untouched.
    file.cancelWriting();
    return QStringLiteral("cannot write %1: %2").arg(path, error);
  }
  // Only commit replaces the target; until then the old content is kept.
  if (!file.commit()) return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
  return {};
}

}  // namespace corvane::gui
