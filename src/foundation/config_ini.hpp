#pragma once
// The config.ini reader and writer.
//
// Reading: "[name]" starts a section (case-sensitive); "key = value" or "key: value" is a
// setting whose key is folded to lower case and whose value is the rest of the line with
// surrounding blanks removed (quotes included); lines starting with "#" or ";" are comments.
// A section or key that occurs twice, a setting before any section, or any other line makes
// the whole file unreadable (IniError). A UTF-8 byte-order mark at the start is skipped.
// Errors name the source and the line number, never the line's text: a malformed line may
// be part of a credential.
//
// Writing: sections in read order, each "[name]", one "key = value" line per key in read order
// (new keys at the end of their section), then one empty line. Comments are not kept. The file
// is replaced atomically and keeps its mode; a failure leaves the old file whole.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::foundation::config_ini {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    // Line numbers in the text read (1 is the first line): of the "[name]" line and of each
    // entry; 0 for what was added after reading.
    std::size_t line = 0;
    std::vector<std::size_t> lines;
  };

  // source names the text in error messages (usually the file path).
  static IniFile parse(std::string_view text, std::string_view source = "<text>");
  // Reads and parses path; IniError when it cannot be opened or parsed.
  static IniFile read(const std::string& path);

  bool has_section(std::string_view section) const;
  // The value, or nothing when the section or key is absent. The key is case-folded.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  // The value; IniError naming the section or key when absent.
  const std::string& at(std::string_view section, std::string_view key) const;
  // The line the key was read from, or nothing when absent or added after reading.
  std::optional<std::size_t> line_of(std::string_view section, std::string_view key) const;
  // Replaces the key's value, or appends the key at the end of the section. The key is
  // case-folded. IniError when the section does not exist.
  void set(std::string_view section, std::string_view key, std::string value);
  // Appends an empty section (no-op when it exists).
  void add_section(std::string_view section);

  const std::vector<Section>& sections() const { return sections_; }
  std::string to_text() const;
  // Replaces path with to_text() atomically (temporary file in the same folder, fsync,
  // rename); keeps the existing file's mode (new files get 0600). IniError on failure, with
  // the old file untouched.
  void write(const std::string& path) const;

 private:
  Section* find(std::string_view section);
  const Section* find(std::string_view section) const;
  std::vector<Section> sections_;
};

// ASCII lower case, the folding applied to keys.
std::string fold_key(std::string_view key);

// One value from the file at path, or nothing when the file, section or key is missing or the
// file is unreadable. Never throws.
std::optional<std::string> read_value(const std::string& path, std::string_view section,
                                      std::string_view key) noexcept;

}  // namespace agent::foundation::config_ini
