#include "Pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "MessageText.hpp"
#include "Quote.hpp"

namespace Corvel::Host {
namespace {

struct Token {
  std::string text;
  bool quoted = false;                     // any part was in quotes
  std::size_t equals = std::string::npos;  // first unquoted '='
  bool isBang() const { return !quoted && text == "!"; }
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits `text` into words and "!"s. A "!" written inside a setting's value
// (no space on either side, as in filename=a!b) still splits it, and adds a
// hint to `hints` that quoting keeps the value whole.
std::vector<Token> tokenize(std::string_view text, std::vector<std::string>& hints) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '!') {
      const bool touchesSetting = i > 0 && !isSpace(text[i - 1]) && !tokens.empty() &&
                                  tokens.back().equals != std::string::npos &&
                                  !tokens.back().quoted;
      if (touchesSetting && i + 1 < text.size() && !isSpace(text[i + 1]) && text[i + 1] != '!') {
        const Token& setting = tokens.back();
        std::size_t end = i + 1;
        while (end < text.size() && !isSpace(text[end])) ++end;
        const std::string value =
            setting.text.substr(setting.equals + 1) + std::string(text.substr(i, end - i));
        hints.push_back(
            "(a \"!\" cut the value of setting " + quote(setting.text.substr(0, setting.equals)) +
            " in two; to keep it whole, quote it: " + setting.text.substr(0, setting.equals + 1) +
            quote(value) + ")");
      }
      tokens.push_back({"!"});
      ++i;
      continue;
    }
    Token token;
    while (i < text.size() && !isSpace(text[i]) && text[i] != '!') {
      if (text[i] != '"') {
        if (text[i] == '=' && token.equals == std::string::npos) token.equals = token.text.size();
        token.text += text[i++];
        continue;
      }
      token.quoted = true;
      const std::size_t open = i++;
      for (;;) {
        if (i == text.size()) {
          throw UsageError("unterminated quote in " + quote(text.substr(open)));
        }
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          ++i;
        }
        token.text += text[i++];
      }
      ++i;  // the closing quote
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// NAME. or NAME.K, unquoted.
struct Reference {
  std::string name;
  std::uint32_t output = 0;
};

std::optional<Reference> asReference(const Token& token) {
  if (token.quoted || token.equals != std::string::npos) return std::nullopt;
  const std::size_t dot = token.text.find('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i) {
    if (!isNameChar(token.text[i])) return std::nullopt;
  }
  Reference reference{token.text.substr(0, dot)};
  const std::string_view digits = std::string_view(token.text).substr(dot + 1);
  if (digits.empty()) return reference;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), reference.output);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw UsageError("bad node reference " + quote(token.text) + ": expected NAME. or NAME.OUTPUT");
  }
  return reference;
}

bool isTypeName(const Token& token) {
  if (token.quoted || token.text.empty()) return false;
  for (char c : token.text) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

// An endpoint of a link while parsing: an element index, or a name that is
// resolved once every element is known (references may point forward).
struct Endpoint {
  std::optional<std::size_t> element;
  std::string name;
  std::uint32_t output = 0;
};

// Parses `text` into `pipeline`; its hints are kept when it throws.
void parseInto(std::string_view text, PipelineSpec& pipeline);

}  // namespace

PipelineSpec parsePipeline(std::string_view text) {
  PipelineSpec pipeline;
  try {
    parseInto(text, pipeline);
  } catch (const UsageError& error) {
    throw UsageError(withHints(error.what(), pipeline));
  }
  return pipeline;
}

std::string withHints(std::string message, const PipelineSpec& pipeline) {
  for (const std::string& hint : pipeline.hints) message += "\n" + hint;
  return message;
}

namespace {

void parseInto(std::string_view text, PipelineSpec& pipeline) {
  std::vector<std::pair<Endpoint, Endpoint>> links;
  std::vector<bool> named;
  std::optional<Endpoint> current;  // what the next "!" continues from
  bool linkPending = false;
  std::string previousWord;
  const Token* previousSetting = nullptr;  // the word before, if it was KEY=VALUE

  // After a word that cannot follow an unquoted setting: the hint that the
  // shell may have split the setting's value (filename="my dir/a file.txt"
  // with its quotes taken away).
  const auto hintSplitValue = [&](const Token& token) {
    if (previousSetting == nullptr || previousSetting->quoted) return;
    const std::string& setting = previousSetting->text;
    pipeline.hints.push_back(
        "(if " + quote(token.text) + " belongs to the value of setting " +
        quote(setting.substr(0, previousSetting->equals)) +
        ", the shell split that value when it took its quotes away: put the whole pipeline "
        "in single quotes, as in '... " +
        setting.substr(0, previousSetting->equals + 1) + "\"" +
        setting.substr(previousSetting->equals + 1) + " " + token.text + "\" ...')");
  };
  for (const Token& token : tokenize(text, pipeline.hints)) {
    if (token.isBang()) {
      if (!current) throw UsageError("\"!\" with no node before it");
      if (linkPending) throw UsageError("\"!\" twice in a row after " + quote(previousWord));
      linkPending = true;
      previousSetting = nullptr;
      continue;
    }
    std::optional<Reference> reference;
    try {
      reference = asReference(token);
    } catch (const UsageError&) {
      // "file.txt" of filename=my file.txt, not a bad output number.
      const std::string_view after = std::string_view(token.text).substr(token.text.find('.') + 1);
      if (!std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        hintSplitValue(token);
      }
      throw;
    }
    if (reference) {
      Endpoint endpoint{std::nullopt, reference->name, reference->output};
      if (linkPending) links.emplace_back(*current, endpoint);
      current = endpoint;
      linkPending = false;
    } else if (token.equals != std::string::npos) {
      const std::string key = token.text.substr(0, token.equals);
      const std::string value = token.text.substr(token.equals + 1);
      if (!current || !current->element || linkPending) {
        throw UsageError("setting " + quote(token.text) + " does not follow a node type");
      }
      if (key.empty()) throw UsageError("setting " + quote(token.text) + " has no name");
      ElementSpec& element = pipeline.elements[*current->element];
      if (key == "name") {
        if (named[*current->element]) {
          throw UsageError("node " + quote(element.name) + " is named twice");
        }
        if (value.empty() || !isTypeName(Token{value})) {
          throw UsageError("bad node name " + quote(value) + ": use letters, digits, '_' and '-'");
        }
        element.name = value;
        named[*current->element] = true;
      } else {
        element.settings.emplace_back(key, value);
      }
    } else if (isTypeName(token)) {
      bool afterNode = current && current->element && !linkPending;
      if (afterNode && previousSetting != nullptr && previousSetting->quoted &&
          previousSetting->text.size() > previousSetting->equals + 2 &&
          previousSetting->text.back() == '!') {
        // filename=README.md! Printer, given as words: the word's "!" is its
        // value's.
        const std::string& setting = previousSetting->text;
        const std::string value = setting.substr(previousSetting->equals + 1,
                                                 setting.size() - previousSetting->equals - 2);
        const bool plain = std::none_of(value.begin(), value.end(),
                                        [](char c) { return isSpace(c) || c == '"' || c == '\\'; });
        pipeline.hints.push_back(
            "(the \"!\" that ends " + quote(setting) +
            " is part of the value, since no space comes before it; to feed the node into " +
            quote(token.text) + ", write " + setting.substr(0, previousSetting->equals + 1) +
            (plain ? value : quote(value)) + " ! " + token.text + ")");
        afterNode = false;  // that hint says it
      }
      pipeline.elements.push_back({token.text, {}, {}});
      pipeline.startsAfterNode.push_back(afterNode);
      named.push_back(false);
      Endpoint endpoint{pipeline.elements.size() - 1, {}, 0};
      if (linkPending) links.emplace_back(*current, endpoint);
      current = endpoint;
      linkPending = false;
    } else {
      hintSplitValue(token);
      throw UsageError("unexpected " + quote(token.text) +
                       ": expected a node type, a setting KEY=VALUE, a reference NAME. or \"!\"");
    }
    previousSetting = token.equals != std::string::npos ? &token : nullptr;
    previousWord = token.text;
  }
  if (linkPending) throw UsageError("\"!\" at the end, with no node after it");
  if (pipeline.elements.empty()) throw UsageError("the pipeline has no node");

  // Unnamed nodes are named after their type and the lowest count per type
  // that no node has as its name already.
  std::set<std::string, std::less<>> taken;
  for (std::size_t i = 0; i < pipeline.elements.size(); ++i) {
    if (named[i]) taken.insert(pipeline.elements[i].name);
  }
  std::map<std::string, std::size_t> perType;
  for (std::size_t i = 0; i < pipeline.elements.size(); ++i) {
    ElementSpec& element = pipeline.elements[i];
    if (named[i]) continue;
    std::size_t& count = perType[element.typeName];
    do {
      element.name = element.typeName + std::to_string(count++);
    } while (taken.contains(element.name));
    taken.insert(element.name);
  }
  std::map<std::string, std::size_t, std::less<>> byName;
  for (std::size_t i = 0; i < pipeline.elements.size(); ++i) {
    if (!byName.emplace(pipeline.elements[i].name, i).second) {
      throw UsageError("two nodes are named " + quote(pipeline.elements[i].name));
    }
  }
  auto resolve = [&](const Endpoint& endpoint) {
    if (endpoint.element) return *endpoint.element;
    auto found = byName.find(endpoint.name);
    if (found == byName.end()) {
      throw UsageError("no node is named " + quote(endpoint.name));
    }
    return found->second;
  };
  for (const auto& [from, to] : links) {
    pipeline.links.push_back({resolve(from), from.output, resolve(to)});
  }
}

}  // namespace

std::vector<std::string> nodeTypesOf(const PipelineSpec& pipeline) {
  std::vector<std::string> types;
  for (const ElementSpec& element : pipeline.elements) {
    if (std::find(types.begin(), types.end(), element.typeName) == types.end()) {
      types.push_back(element.typeName);
    }
  }
  return types;
}

std::string joinedWords(const std::vector<std::string>& words) {
  if (words.size() == 1) return words.front();
  std::vector<std::string> parts;
  parts.reserve(words.size());
  for (const std::string& word : words) {
    const std::size_t equals = word.find('=');
    const auto keyEnd = word.begin() + static_cast<std::ptrdiff_t>(std::min(equals, word.size()));
    const bool setting =
        equals != 0 && equals != std::string::npos && std::all_of(word.begin(), keyEnd, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
        });
    if (!setting || word.find_first_of(" \t\n\v\f\r!\"", equals) == std::string::npos) {
      parts.push_back(word);
      continue;
    }
    // The value in quotes, which keep it one token.
    std::string quoted = word.substr(0, equals + 1) + '"';
    for (const char c : std::string_view(word).substr(equals + 1)) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    parts.push_back(quoted + '"');
  }
  return joined(parts, " ");
}

}  // namespace Corvel::Host
