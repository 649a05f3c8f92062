/*
 * Turns the text of a pipeline into a PipelineSpec: its elements with their settings, and the
 * links between them by element index. tokenize() splits the text into words, which a single
 * left-to-right pass in parsePipeline() sorts into "!", references, settings and node types. Links
 * are collected as endpoints and resolved to indices only after the pass, once every node has its
 * final name. Malformed text throws UsageError; whether a type or setting exists is left to
 * Graph's check.
 */
#include "Pipeline.hpp"

#include <charconv>
#include <map>
#include <optional>

namespace Corvel::Host {
namespace {

struct Token {
  std::string text;
  bool quoted = false;                     // any part was in quotes
  // An index into `text`, which no longer has the quotes and escapes, so key and value can be cut
  // from `text` directly.
  std::size_t equals = std::string::npos;  // first unquoted '='
  bool isBang() const { return !quoted && text == "!"; }
};

std::string quoteForMessage(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 through unchanged. Byte 0x1b comes out as \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Quotes may open and close inside a word, so key="a b"c is one token with the text key=a bc. An
// unquoted "!" ends a word even without spaces: A!B gives three tokens.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '!') {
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
          throw UsageError("unterminated quote in " + quoteForMessage(text.substr(open)));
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
  // A word with an unquoted '=' is a setting even if it contains a dot, as in file=a.txt.
  if (token.quoted || token.equals != std::string::npos) return std::nullopt;
  const std::size_t dot = token.text.find('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i) {
    if (!isNameChar(token.text[i])) return std::nullopt;
  }
  Reference reference{token.text.substr(0, dot)};
  const std::string_view digits = std::string_view(token.text).substr(dot + 1);
  if (digits.empty()) return reference;
  // The whole rest must be a number that fits 32 bits: "a.1x", "a.b" and "a.99999999999" all throw
  // rather than fall through to another kind of word.
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), reference.output);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throw UsageError("bad node reference " + quoteForMessage(token.text) +
                     ": expected NAME. or NAME.OUTPUT");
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

}  // namespace

// For example, "A name=s ! B s. ! C" gives the elements s, B0 and C0 and the links 0 to 1 and 0 to
// 2: the reference "s." starts a second branch from the first node.
PipelineSpec parsePipeline(std::string_view text) {
  PipelineSpec pipeline;
  std::vector<std::pair<Endpoint, Endpoint>> links;
  std::vector<bool> named;
  std::optional<Endpoint> current;  // what the next "!" continues from
  bool linkPending = false;
  std::string previousWord;

  for (const Token& token : tokenize(text)) {
    if (token.isBang()) {
      if (!current) throw UsageError("\"!\" with no node before it");
      if (linkPending)
        throw UsageError("\"!\" twice in a row after " + quoteForMessage(previousWord));
      // Set only while `current` holds a value, which is why the branches below may dereference it
      // when a link is pending.
      linkPending = true;
      continue;
    }
    if (auto reference = asReference(token)) {
      Endpoint endpoint{std::nullopt, reference->name, reference->output};
      if (linkPending) links.emplace_back(*current, endpoint);
      // In "A ! b.2 ! C" the reference ends one link and starts the next; its output number 2
      // applies to the link that leaves it.
      current = endpoint;
      linkPending = false;
    } else if (token.equals != std::string::npos) {
      const std::string key = token.text.substr(0, token.equals);
      const std::string value = token.text.substr(token.equals + 1);
      // Settings belong to the node type written just before them, so one after a reference or
      // directly after "!" is refused.
      if (!current || !current->element || linkPending) {
        throw UsageError("setting " + quoteForMessage(token.text) + " does not follow a node type");
      }
      if (key.empty()) throw UsageError("setting " + quoteForMessage(token.text) + " has no name");
      ElementSpec& element = pipeline.elements[*current->element];
      if (key == "name") {
        if (named[*current->element]) {
          throw UsageError("node " + quoteForMessage(element.name) + " is named twice");
        }
        // The value has lost its quotes by now, so name="a" passes like name=a, while a dot is
        // refused, as it would clash with the reference syntax.
        if (value.empty() || !isTypeName(Token{value})) {
          throw UsageError("bad node name " + quoteForMessage(value) +
                           ": use letters, digits, '_' and '-'");
        }
        element.name = value;
        named[*current->element] = true;
      } else {
        // Repeated keys are all kept, in the order written.
        element.settings.emplace_back(key, value);
      }
    } else if (isTypeName(token)) {
      pipeline.elements.push_back({token.text, {}, {}});
      named.push_back(false);
      Endpoint endpoint{pipeline.elements.size() - 1, {}, 0};
      if (linkPending) links.emplace_back(*current, endpoint);
      // Without a "!" before it, a node type simply starts a new chain.
      current = endpoint;
      linkPending = false;
    } else {
      throw UsageError("unexpected " + quoteForMessage(token.text) +
                       ": expected a node type, a setting KEY=VALUE, a reference NAME. or \"!\"");
    }
    previousWord = token.text;
  }
  if (linkPending) throw UsageError("\"!\" at the end, with no node after it");
  if (pipeline.elements.empty()) throw UsageError("the pipeline has no node");

  // Unnamed nodes are named after their type and a count per type.
  std::map<std::string, std::size_t> perType;
  for (std::size_t i = 0; i < pipeline.elements.size(); ++i) {
    ElementSpec& element = pipeline.elements[i];
    // Named nodes count too: in "A name=x ! A" the second node becomes A1, not A0.
    const std::size_t count = perType[element.typeName]++;
    if (!named[i]) element.name = element.typeName + std::to_string(count);
  }
  std::map<std::string, std::size_t, std::less<>> byName;
  for (std::size_t i = 0; i < pipeline.elements.size(); ++i) {
    // A generated name can collide with a chosen one: "A name=A1 ! A" fails here, since the second
    // node is also called A1.
    if (!byName.emplace(pipeline.elements[i].name, i).second) {
      throw UsageError("two nodes are named " + quoteForMessage(pipeline.elements[i].name));
    }
  }
  auto resolve = [&](const Endpoint& endpoint) {
    if (endpoint.element) return *endpoint.element;
    auto found = byName.find(endpoint.name);
    if (found == byName.end()) {
      throw UsageError("no node is named " + quoteForMessage(endpoint.name));
    }
    return found->second;
  };
  for (const auto& [from, to] : links) {
    pipeline.links.push_back({resolve(from), from.output, resolve(to)});
  }
  return pipeline;
}

}  // namespace Corvel::Host
