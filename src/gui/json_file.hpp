#pragma once
// The per-user folder and the JSON files in it. Writes go through a temporary
// file and a rename, so a crash or a full disk never leaves half a file; a
// file that exists but cannot be parsed is moved aside, never overwritten.

#include <QString>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::gui {

using Json = nlohmann::ordered_json;

// ~/.corvane (the HOME of this process).
QString user_dir();
// user_dir() + "/" + name.
QString user_file(const QString& name);

// Accepts or rejects a parsed document; an empty text accepts, any other text
// says what is wrong with it.
using JsonShapeCheck = std::function<QString(const Json&)>;

struct JsonReadResult {
  std::optional<Json> value;  // absent: no file, or it was set aside
  QString moved_to;           // where an unparsable file went
  QString error;              // why it could not be used
};

// Reads and parses `path`. A file that exists but is not UTF-8 JSON (or fails
// `shape`) is renamed to PATH.bad-YYYYmmdd-HHMMSS and "[WARNING] …" goes to
// the user's log.
JsonReadResult read_json_file(const QString& path, const JsonShapeCheck& shape = {});

// The file format both files share: 2-space indent, every non-ASCII
// character as \uXXXX (surrogate pairs beyond the basic plane), no final
// line feed.
std::string dump_json(const Json& value);

// Writes `value` to `path` (creating its folder). A present file that does not
// parse is moved aside first. Returns an empty text, or what went wrong.
QString write_json_file(const QString& path, const Json& value, const JsonShapeCheck& shape = {});

}  // namespace corvane::gui
