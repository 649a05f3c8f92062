/*
 * Turns the Summary of a check into its text and JSON reports. Both reports fold the findings
 * through groupFindings, describe each group by its first finding and take their totals straight
 * from the Summary, so folding changes what is listed but not what is counted. What differs is the
 * form: the text puts its totals last, the JSON puts them ahead of the findings and passes its
 * strings through jsonString, which relies on utf8Length to tell valid text from stray bytes.
 */
#include "Reports.hpp"

#include <cstdio>
#include <map>
#include <tuple>

#include "MessageText.hpp"
#include "Quote.hpp"

namespace Corvel::Check {
namespace {

using Host::counted;

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8Length(std::string_view text) {
  // The bytes are compared as unsigned, since a plain char may be signed and 0xe2 would then be
  // negative. `text` must not be empty: its first byte is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  std::uint32_t point = 0;
  if (first < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong two-byte forms, so the
  // overlong test below needs to look at lengths 3 and 4 alone.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    point = first & 0x1fU;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    point = first & 0x0fU;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    point = first & 0x07U;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; testing this first keeps the loop within
  // `text`.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0U) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82 and ends as
    // 0x20ac.
    point = (point << 6U) | (byte(i) & 0x3fU);
  }
  // Overlong forms, surrogates and points past U+10FFFF are not valid.
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  // For example, ed a0 80 decodes to 0xd800, a surrogate, and gives 0, so jsonString escapes its
  // three bytes one at a time.
  if (overlong || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) return 0;
  return length;
}

// `format` must take exactly one double; a result longer than 31 characters is cut.
std::string seconds(std::chrono::duration<double> time, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, time.count());
  return text;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const char ch = text.front();
    const auto byte = static_cast<unsigned char>(ch);
    const std::size_t length = utf8Length(text);
    char escaped[8];
    if (length == 0) {
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", byte);
      out += escaped;
      text.remove_prefix(1);
      continue;
    }
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

std::string findingLine(const Finding& f) {
  return (f.node.empty() ? std::string() : "node " + Host::quote(f.node) + ": ") + f.where + ": " +
         f.what;
}

// The groups point into `findings`, which must outlive them and stay unchanged while they are
// used.
std::vector<FindingGroup> groupFindings(const std::vector<Finding>& findings, bool all) {
  std::vector<FindingGroup> groups;
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, std::size_t> at;
  for (const Finding& f : findings) {
    const std::string_view function = f.c.failure     ? f.c.failure->functionName()
                                      : f.c.scheduled ? std::string_view("schedule")
                                                      : std::string_view("clean");
    // `groups.size()` is the index the next group will get, so the map leads from a key to its
    // group. Findings with keys A, B, A give A index 0 and B index 1, and the third only raises
    // the count of group 0. With `all` each finding gets its own group, whatever the map holds.
    const auto [found, added] = at.try_emplace({f.node, f.kind, function}, groups.size());
    if (added || all) {
      groups.push_back({&f, 1});
    } else {
      ++groups[found->second].cases;
    }
  }
  return groups;
}

std::string textReport(const Summary& summary, const ReplayCommand& replay, bool all) {
  std::string text;
  const std::vector<FindingGroup> groups = groupFindings(summary.findings, all);
  for (const FindingGroup& group : groups) {
    text += findingLine(*group.first);
    // The first case is the line itself, so a group of 4 cases says 3 others.
    if (group.cases > 1) {
      text += " (and " + counted(group.cases - 1, "other case") + " like it; --all lists them)";
    }
    text += "\n";
    if (replay) text += "  replay: " + replay(group.first->c) + "\n";
  }
  if (all) {
    for (const Finding& f : summary.allowed) {
      text += "allowed: " + findingLine(f) + " (allowed: " + f.allowedBy + ")\n";
    }
  }
  // The total is of findings, not of lines; the number of lines follows only when folding made
  // them differ, as with 5 findings in 3 groups.
  text += counted(summary.hostCallPoints + summary.allocationPoints, "failure point") + " (" +
          counted(summary.hostCallPoints, "host call") + ", " +
          counted(summary.allocationPoints, "allocation") + "), " +
          counted(summary.schedules, "schedule") + " walked, " + counted(summary.runs, "run") +
          " (" + std::to_string(summary.reported) + " reported the failure, " +
          std::to_string(summary.absorbed) +
          " absorbed it): " + counted(summary.findings.size(), "finding") +
          (groups.size() != summary.findings.size() ? " (" + counted(groups.size(), "line") + ")"
                                                    : "") +
          " in " + seconds(summary.time, "%.1f") + " s\n";
  return text;
}

std::string jsonReport(const Summary& summary, const ReplayCommand& replay, bool all) {
  // `"key": value`, the value already JSON.
  const auto member = [](std::string_view key, const std::string& value) {
    // The value goes in unescaped, so a caller must pass text through jsonString first; numbers,
    // objects and lists go in as they stand.
    return jsonString(key) + ": " + value;
  };
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  std::string findings;
  for (const FindingGroup& group : groupFindings(summary.findings, all)) {
    const Finding& f = *group.first;
    // The comma goes before each entry except the first, told by the list still being empty. A
    // finding without a node has null here, not an empty string.
    findings += std::string(findings.empty() ? "" : ",") + "\n  {" +
                member("node", f.node.empty() ? "null" : jsonString(f.node)) + ", " +
                member("cases", number(group.cases)) + ", " + member("kind", jsonString(f.kind)) +
                ", " + member("where", jsonString(f.where)) + ", " +
                member("what", jsonString(f.what)) +
                (replay ? ", " + member("replay", jsonString(replay(f.c))) : "") + "}";
  }
  std::string allowed;
  if (all) {
    for (const Finding& f : summary.allowed) {
      allowed += std::string(allowed.empty() ? "" : ",") + "\n  {" +
                 member("node", f.node.empty() ? "null" : jsonString(f.node)) + ", " +
                 member("kind", jsonString(f.kind)) + ", " + member("where", jsonString(f.where)) +
                 ", " + member("what", jsonString(f.what)) + ", " +
                 member("rule", jsonString(f.allowedBy)) +
                 (replay ? ", " + member("replay", jsonString(replay(f.c))) : "") + "}";
    }
    // From here `allowed` holds the whole member with its leading comma, not just the entries.
    // Without `all` it stays empty and adds nothing to the object, while with `all` and no entries
    // the member is still there, as an empty list.
    allowed = ", " + member("allowed", "[" + allowed + (allowed.empty() ? "]" : "\n]"));
  }
  return "{" +
         member("failurePoints", "{" + member("hostCalls", number(summary.hostCallPoints)) + ", " +
                                     member("allocations", number(summary.allocationPoints)) +
                                     "}") +
         ", " + member("schedules", number(summary.schedules)) + ", " +
         member("runs", number(summary.runs)) + ", " +
         member("reported", number(summary.reported)) + ", " +
         member("absorbed", number(summary.absorbed)) + ", " +
         member("seconds", seconds(summary.time, "%.3f")) + ", " +
         member("findings", "[" + findings + (findings.empty() ? "]" : "\n]")) + allowed + "}\n";
}

}  // namespace Corvel::Check
