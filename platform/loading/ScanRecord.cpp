/*
 * Turns a ScanResult into escaped, tab-ended fields and back. appendScanFields writes the
 * outcome's word first, then what that outcome carries; reading takes two steps, splitFields to
 * cut and unescape a line, then parseScanFields to check field counts and number ranges.
 * failedRecordLine builds the Failed record on its own, in the caller's buffer and without
 * allocating, so its layout has to stay equal to what appendScanFields gives for that outcome.
 */
#include "ScanRecord.hpp"

#include <algorithm>
#include <limits>

namespace Corvel::Host {
namespace {

// parseScanFields compares these words exactly, so a kept record stops parsing once its word
// changes here.
constexpr std::string_view kLoaded = "loaded";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kHung = "hung";

void appendVersion(std::string& text, const std::array<std::int32_t, 3>& version) {
  for (const std::int32_t part : version) appendField(text, std::to_string(part));
}

bool parseVersion(std::span<const std::string> fields, std::array<std::int32_t, 3>& version) {
  // `fields` must hold at least three entries, as nothing here checks its size.
  for (std::size_t i = 0; i < version.size(); ++i) {
    const auto part = parseNumber(fields[i], std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
    if (!part) return false;
    version[i] = *part;
  }
  return true;
}

}  // namespace

void appendField(std::string& text, std::string_view field) {
  for (const char c : field) {
    const std::string_view escape = fieldEscape(c);
    if (escape.empty()) {
      text += c;
    } else {
      text += escape;
    }
  }
  text += '\t';
}

std::size_t failedRecordLine(std::span<char> line, std::string_view failure) noexcept {
  std::size_t size = 0;
  const auto put = [&](std::string_view text) {
    // `size` never passes line.size(), so the subtraction can't wrap; text that doesn't fit is
    // left out whole.
    if (line.size() - size < text.size()) return false;
    std::copy(text.begin(), text.end(), line.begin() + static_cast<std::ptrdiff_t>(size));
    size += text.size();
    return true;
  };
  constexpr std::string_view kEnd = "\t\n";
  if (!put(kFailed) || !put("\t") || line.size() - size < kEnd.size()) return 0;
  // Holds back the ending's two bytes: a 20-byte line has room 18, and "failed" with its tab takes
  // 7, which leaves 11 for the failure.
  const std::size_t room = line.size() - kEnd.size();
  for (const char c : failure) {
    const std::string_view escape = fieldEscape(c);
    const std::string_view text = escape.empty() ? std::string_view(&c, 1) : escape;
    // An escape goes in whole or not at all, since a lone backslash before the closing tab would
    // make splitFields reject the line.
    if (room - size < text.size()) break;
    put(text);
  }
  put(kEnd);
  return size;
}

std::optional<std::vector<std::string>> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.push_back(std::move(field));
      // A moved-from string has unspecified content, so it is emptied before the next field.
      field.clear();
      continue;
    }
    if (c != '\\') {
      field += c;
      continue;
    }
    switch (++i < line.size() ? line[i] : '\0') {
      case '\\':
        field += '\\';
        break;
      case 't':
        field += '\t';
        break;
      case 'n':
        field += '\n';
        break;
      default:  // an escape of nothing, or none at the end
        return std::nullopt;
    }
  }
  if (!field.empty()) return std::nullopt;  // not ended by a tab
  return fields;
}

void appendScanFields(std::string& text, const ScanResult& result) {
  switch (result.outcome) {
    case ScanResult::Outcome::Loaded:
      appendField(text, kLoaded);
      appendField(text, result.info.name);
      appendVersion(text, result.info.first);
      appendVersion(text, result.info.second);
      // The types come last because their number varies: the reader takes everything after the
      // versions as types.
      for (const std::string& type : result.nodeTypes) appendField(text, type);
      return;
    case ScanResult::Outcome::Refused:
      appendField(text, kRefused);
      appendField(text, result.failure);
      return;
    case ScanResult::Outcome::Failed:
      appendField(text, kFailed);
      appendField(text, result.failure);
      return;
    case ScanResult::Outcome::Hung:
      appendField(text, kHung);
      appendField(text, std::to_string(result.limit.count()));
      appendField(text, result.failure);
      return;
  }
}

std::optional<ScanResult> parseScanFields(std::span<const std::string> fields) {
  if (fields.empty()) return std::nullopt;
  ScanResult result;
  const std::string& outcome = fields.front();
  fields = fields.subspan(1);
  if (outcome == kLoaded) {
    // Seven is the name plus two versions of three parts. The size test comes first because the
    // subspans need those fields; exactly seven means no node types.
    if (fields.size() < 7 || !parseVersion(fields.subspan(1, 3), result.info.first) ||
        !parseVersion(fields.subspan(4, 3), result.info.second)) {
      return std::nullopt;
    }
    result.outcome = ScanResult::Outcome::Loaded;
    result.info.name = fields[0];
    result.nodeTypes.assign(fields.begin() + 7, fields.end());
    return result;
  }
  if (outcome == kHung) {
    if (fields.size() != 2) return std::nullopt;
    const auto limit =
        parseNumber<std::int64_t>(fields[0], 1, std::numeric_limits<std::int64_t>::max());
    if (!limit) return std::nullopt;
    result.outcome = ScanResult::Outcome::Hung;
    result.limit = std::chrono::milliseconds(*limit);
    result.failure = fields[1];
    return result;
  }
  // Past this line the outcome is one of two words, with exactly its failure text.
  if ((outcome != kRefused && outcome != kFailed) || fields.size() != 1) return std::nullopt;
  result.outcome = outcome == kRefused ? ScanResult::Outcome::Refused : ScanResult::Outcome::Failed;
  result.failure = fields[0];
  return result;
}

}  // namespace Corvel::Host
