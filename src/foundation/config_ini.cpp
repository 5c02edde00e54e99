/*
 * Parses config.ini text into ordered sections of ordered key/value pairs, answers lookups by
 * case-folded key, and writes the structure back as text. parse records each entry's line in the
 * parallel lines vector, set appends 0 there, and line_of reports only non-zero lines. Lookups
 * scan linearly, and insertion order is the order to_text writes.
 */
#include "foundation/config_ini.hpp"

#include "foundation/ascii.hpp"
#include "foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace agent::foundation::config_ini {
namespace {

std::string_view trim(std::string_view s) {
  return ascii::trim_view(s, ascii::kWhitespace);
}

std::string errno_text(const char* what, const std::string& path) {
  return fmt::format("{} '{}': {}", what, path, std::strerror(errno));
}

}  // namespace

std::string fold_key(std::string_view key) {
  // e.g. "Agent_ID" becomes "agent_id".
  return ascii::lower(key);
}

IniFile IniFile::parse(std::string_view text, std::string_view source) {
  IniFile ini;
  Section* current = nullptr;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  // Editors may save a UTF-8 byte-order mark; it is not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) pos = 3;
  // <= lets an empty text, or the empty piece after a final newline, be visited once; e.g. "a\n"
  // visits "a" then "", and the breaks stop at the last piece.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    std::string_view line = trim(raw);
    // A comment must start the trimmed line; a "#" after a value stays part of the value.
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      if (end == text.size()) break;
      continue;
    }
    if (line.front() == '[') {
      // The last "]" closes the name, so text after it is ignored, and "[]" (close at 1) would
      // give an empty name.
      std::size_t close = line.rfind(']');
      if (close == std::string_view::npos || close == 1) {
        throw IniError(
            fmt::format("{} [line {}]: not a section, a setting or a comment", source, line_no));
      }
      std::string name(line.substr(1, close - 1));
      // Section names compare as written, so "General" and "general" are two sections.
      if (ini.find(name)) {
        throw IniError(fmt::format("{} [line {}]: section already exists", source, line_no));
      }
      ini.sections_.push_back(Section{name, {}, line_no, {}});
      // Taken again after each push_back, since adding a section can move the vector's elements.
      current = &ini.sections_.back();
    } else {
      // The first "=" or ":" splits the line: "a: b=c" gives key "a" and value "b=c".
      std::size_t delim = line.find_first_of("=:");
      std::string key =
          delim == std::string_view::npos ? "" : fold_key(trim(line.substr(0, delim)));
      if (key.empty()) {
        throw IniError(
            fmt::format("{} [line {}]: not a section, a setting or a comment", source, line_no));
      }
      if (!current) {
        throw IniError(fmt::format("{} [line {}]: setting before any section", source, line_no));
      }
      for (const auto& [k, v] : current->entries) {
        if (k == key) {
          throw IniError(fmt::format("{} [line {}]: key already exists in its section", source,
                                     line_no));
        }
      }
      // Quotes stay in the value; its line goes into lines at the same index as the entry.
      current->entries.emplace_back(key, std::string(trim(line.substr(delim + 1))));
      current->lines.push_back(line_no);
    }
    if (end == text.size()) break;
  }
  return ini;
}

IniFile IniFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IniError(errno_text("cannot open", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw IniError(errno_text("cannot read", path));
  return parse(text.str(), path);
}

IniFile::Section* IniFile::find(std::string_view section) {
  for (auto& s : sections_)
    if (s.name == section) return &s;
  return nullptr;
}

const IniFile::Section* IniFile::find(std::string_view section) const {
  for (const auto& s : sections_)
    if (s.name == section) return &s;
  return nullptr;
}

bool IniFile::has_section(std::string_view section) const {
  return find(section) != nullptr;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  if (!s) return std::nullopt;
  std::string folded = fold_key(key);
  for (const auto& [k, v] : s->entries)
    if (k == folded) return v;
  return std::nullopt;
}

const std::string& IniFile::at(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  if (!s) throw IniError(fmt::format("No section: '{}'", section));
  std::string folded = fold_key(key);
  for (const auto& [k, v] : s->entries)
    if (k == folded) return v;
  throw IniError(fmt::format("No option '{}' in section: '{}'", folded, section));
}

std::optional<std::size_t> IniFile::line_of(std::string_view section,
                                            std::string_view key) const {
  const Section* s = find(section);
  if (!s) return std::nullopt;
  std::string folded = fold_key(key);
  // entries and lines share indices; the bound check and the 0 test skip keys that set appended.
  for (std::size_t i = 0; i < s->entries.size(); ++i)
    if (s->entries[i].first == folded && i < s->lines.size() && s->lines[i] != 0)
      return s->lines[i];
  return std::nullopt;
}

void IniFile::set(std::string_view section, std::string_view key, std::string value) {
  Section* s = find(section);
  if (!s) throw IniError(fmt::format("No section: '{}'", section));
  std::string folded = fold_key(key);
  for (auto& [k, v] : s->entries) {
    if (k == folded) {
      v = std::move(value);
      return;
    }
  }
  s->entries.emplace_back(std::move(folded), std::move(value));
  s->lines.push_back(0);
}

void IniFile::add_section(std::string_view section) {
  if (!find(section)) sections_.push_back(Section{std::string(section), {}, 0, {}});
}

std::string IniFile::to_text() const {
  std::string out;
  for (const auto& s : sections_) {
    // Keys come out folded and joined with " = ", so a hand-written file changes shape on its
    // first rewrite.
    out += '[';
    out += s.name;
    out += "]\n";
    for (const auto& [k, v] : s.entries) {
      out += k;
      out += " = ";
      out += v;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

void IniFile::write(const std::string& path) const {
  try {
    // The runtime_error is rethrown as IniError, so callers of write catch one type.
    foundation::write_file_atomically(path, to_text());
  } catch (const std::runtime_error& e) {
    throw IniError(e.what());
  }
}

std::optional<std::string> read_value(const std::string& path, std::string_view section,
                                      std::string_view key) noexcept {
  // Open and parse failures both become nothing, so a caller cannot tell a missing key from an
  // unreadable file.
  try {
    return IniFile::read(path).get(section, key);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace agent::foundation::config_ini
