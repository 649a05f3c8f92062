#include "Pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "MessageText.hpp"
#include "Quote.hpp"

namespace Corvel::Host {
namespace {

// A word or a "!". Its text is a view into the pipeline's text when no part
// of it was quoted, and into the reader's buffer otherwise (quotes and
// escapes taken out), valid until the reader's next token.
struct Token {
  std::string_view text;
  bool quoted = false;                     // any part was in quotes
  std::size_t equals = std::string::npos;  // first unquoted '='
  bool isBang() const { return !quoted && text == "!"; }
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits `text` into words and "!"s, one at a time, so that a pipeline of
// many chains never holds all of its words at once. A "!" written inside a
// setting's value (no space on either side, as in filename=a!b) still
// splits it, and adds a hint to `hints`, if given, that quoting keeps the
// value whole.
class TokenReader {
 public:
  TokenReader(std::string_view text, std::vector<std::string>* hints)
      : text_(text), hints_(hints) {}

  // The next token into `token`; false at the end of the text. Throws
  // UsageError at an unterminated quote.
  bool next(Token& token) {
    while (i_ < text_.size() && isSpace(text_[i_])) ++i_;
    if (i_ == text_.size()) return false;
    if (text_[i_] == '!') {
      if (hints_ != nullptr) hintCutValue();
      token = {text_.substr(i_, 1)};
      ++i_;
      previous_ = token;
      return true;
    }
    token = {};
    const std::size_t first = i_;
    buffer_.clear();
    while (i_ < text_.size() && !isSpace(text_[i_]) && text_[i_] != '!') {
      if (text_[i_] != '"') {
        if (text_[i_] == '=' && token.equals == std::string::npos) {
          token.equals = token.quoted ? buffer_.size() : i_ - first;
        }
        if (token.quoted) buffer_ += text_[i_];
        ++i_;
        continue;
      }
      if (!token.quoted) buffer_.assign(text_.substr(first, i_ - first));
      token.quoted = true;
      const std::size_t open = i_++;
      for (;;) {
        if (i_ == text_.size()) {
          throw UsageError("unterminated quote in " + quote(text_.substr(open)));
        }
        if (text_[i_] == '"') break;
        if (text_[i_] == '\\' && i_ + 1 < text_.size() &&
            (text_[i_ + 1] == '"' || text_[i_ + 1] == '\\')) {
          ++i_;
        }
        buffer_ += text_[i_++];
      }
      ++i_;  // the closing quote
    }
    token.text = token.quoted ? std::string_view(buffer_) : text_.substr(first, i_ - first);
    previous_ = token;
    return true;
  }

 private:
  // At a "!" that touches the unquoted setting before it and the word after.
  void hintCutValue() {
    const bool touchesSetting = i_ > 0 && !isSpace(text_[i_ - 1]) && !previous_.quoted &&
                                previous_.equals != std::string::npos;
    if (!touchesSetting || i_ + 1 >= text_.size() || isSpace(text_[i_ + 1]) ||
        text_[i_ + 1] == '!') {
      return;
    }
    const std::string_view setting = previous_.text;  // unquoted: a view into the text
    std::size_t end = i_ + 1;
    while (end < text_.size() && !isSpace(text_[end])) ++end;
    const std::string value =
        std::string(setting.substr(previous_.equals + 1)) + std::string(text_.substr(i_, end - i_));
    hints_->push_back("(a \"!\" cut the value of setting " +
                      quote(setting.substr(0, previous_.equals)) +
                      " in two; to keep it whole, quote it: " +
                      std::string(setting.substr(0, previous_.equals + 1)) + quote(value) + ")");
  }

  std::string_view text_;
  std::vector<std::string>* hints_;
  std::size_t i_ = 0;
  Token previous_;      // the token before, or none; its text is used only unquoted
  std::string buffer_;  // a quoted token's text
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// NAME. or NAME.K, unquoted: `name` is a view into the pipeline's text.
struct Reference {
  std::string_view name;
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
  const std::string_view digits = token.text.substr(dot + 1);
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

// An endpoint of a link while parsing: an element index, or a reference to a
// name (a view into the pipeline's text), resolved once every element is
// named (references may point forward).
struct Endpoint {
  std::size_t element = kByName;
  std::string_view name;
  std::uint32_t output = 0;
  static constexpr std::size_t kByName = static_cast<std::size_t>(-1);
};

// A link's end that names its node: resolved once every element is named.
struct NamedEnd {
  std::size_t link;
  bool to;  // the link's consumer, else its producer
  std::string_view name;
};

// The elements by name: open addressing over element indices, every slot a
// word, so that tens of thousands of names cost a few bytes each.
class NameTable {
 public:
  NameTable(const std::vector<ElementSpec>& elements) : elements_(elements) {
    std::size_t slots = 16;
    while (slots < 2 * elements.size()) slots *= 2;
    slots_.assign(slots, kEmpty);
  }
  // The element named `name`, or kEmpty.
  std::size_t find(std::string_view name) const {
    for (std::size_t at = slotOf(name);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == kEmpty || elements_[slots_[at]].name == name) return slots_[at];
    }
  }
  // Adds `element` under its name; false if that name is taken.
  bool insert(std::size_t element) {
    const std::string_view name = elements_[element].name;
    for (std::size_t at = slotOf(name);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == kEmpty) {
        slots_[at] = element;
        return true;
      }
      if (elements_[slots_[at]].name == name) return false;
    }
  }
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

 private:
  std::size_t slotOf(std::string_view name) const {
    return std::hash<std::string_view>()(name) & (slots_.size() - 1);
  }
  const std::vector<ElementSpec>& elements_;
  std::vector<std::size_t> slots_;  // element indices; a power of two, at most half full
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

// Reads a pipeline's words into its elements and links, then names every
// node and resolves the links' ends that name theirs. One use per parser.
class PipelineParser {
 public:
  PipelineParser(std::string_view text, PipelineSpec& pipeline)
      : text_(text), pipeline_(pipeline) {}

  // Parses the text into the pipeline; its hints are kept when it throws.
  void parse() {
    reserveSizes();
    readWords();
    nameNodes();
  }

 private:
  // A setting that quotes made end with its "!" (x="v!"), copied: a quoted
  // word's text lasts only until the next word is read.
  struct BangEndedSetting {
    std::string text;
    std::size_t equals;
  };

  // A first reading finds every word, so that a quote left open anywhere is
  // the error, the hints about a "!" inside a value come first, and the
  // elements and links are counted: their vectors get their exact sizes.
  void reserveSizes() {
    std::size_t types = 0;
    std::size_t bangs = 0;
    {
      TokenReader reader(text_, &pipeline_.hints);
      for (Token token; reader.next(token);) {
        if (token.isBang()) {
          ++bangs;
        } else if (isTypeName(token)) {
          ++types;
        }
      }
    }
    pipeline_.elements.reserve(types);
    pipeline_.startsAfterNode.reserve(types);
    pipeline_.links.reserve(bangs);
    named_.reserve(types);
  }

  // The second reading: every word in turn, into elements, settings and links.
  void readWords() {
    TokenReader reader(text_, nullptr);
    for (Token token; reader.next(token);) {
      if (token.isBang()) {
        readBang();
        continue;
      }
      if (const std::optional<Reference> reference = referenceOf(token)) {
        readReference(*reference);
      } else if (token.equals != std::string::npos) {
        readSetting(token);
      } else if (isTypeName(token)) {
        readNodeType(token);
      } else {
        hintSplitValue(token);
        throw UsageError("unexpected " + quote(token.text) +
                         ": expected a node type, a setting KEY=VALUE, a reference NAME. or \"!\"");
      }
      rememberWord(token);
    }
    if (linkPending_) throw UsageError("\"!\" at the end, with no node after it");
    if (pipeline_.elements.empty()) throw UsageError("the pipeline has no node");
  }

  // A "!": the next node is fed from the current one.
  void readBang() {
    if (!current_) throw UsageError("\"!\" with no node before it");
    if (linkPending_) throw UsageError("\"!\" twice in a row after " + quote(previousWord_));
    linkPending_ = true;
    previousSetting_.reset();
    bangEnded_.reset();
  }

  // The word as NAME. or NAME.K, if it is one; a bad output number throws,
  // after the hint that the word may be the rest of a split value.
  std::optional<Reference> referenceOf(const Token& token) {
    try {
      return asReference(token);
    } catch (const UsageError&) {
      // "file.txt" of filename=my file.txt, not a bad output number.
      const std::string_view after = token.text.substr(token.text.find('.') + 1);
      if (!std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        hintSplitValue(token);
      }
      throw;
    }
  }

  // A reference to a node by its name: an end of the pending link, if any.
  void readReference(const Reference& reference) {
    const Endpoint endpoint{Endpoint::kByName, reference.name, reference.output};
    if (linkPending_) link(endpoint);
    current_ = endpoint;
    linkPending_ = false;
  }

  // A KEY=VALUE: a setting of the node just given, or its name.
  void readSetting(const Token& token) {
    const std::string_view key = token.text.substr(0, token.equals);
    const std::string_view value = token.text.substr(token.equals + 1);
    if (!current_ || current_->element == Endpoint::kByName || linkPending_) {
      throw UsageError("setting " + quote(token.text) + " does not follow a node type");
    }
    if (key.empty()) throw UsageError("setting " + quote(token.text) + " has no name");
    ElementSpec& element = pipeline_.elements[current_->element];
    if (key == "name") {
      if (named_[current_->element]) {
        throw UsageError("node " + quote(element.name) + " is named twice");
      }
      if (value.empty() || !isTypeName(Token{value})) {
        throw UsageError("bad node name " + quote(value) + ": use letters, digits, '_' and '-'");
      }
      element.name = value;
      named_[current_->element] = true;
    } else {
      element.settings.emplace_back(key, value);
    }
  }

  // A node type: a new element, fed by the pending link, if any.
  void readNodeType(const Token& token) {
    bool afterNode = current_ && current_->element != Endpoint::kByName && !linkPending_;
    if (afterNode && bangEnded_) {
      hintBangEndedValue(token);
      afterNode = false;  // that hint says it
    }
    pipeline_.elements.push_back({std::string(token.text), {}, {}});
    pipeline_.startsAfterNode.push_back(afterNode);
    named_.push_back(false);
    const Endpoint endpoint{pipeline_.elements.size() - 1, {}, 0};
    if (linkPending_) link(endpoint);
    current_ = endpoint;
    linkPending_ = false;
  }

  // filename=README.md! Printer, given as words: the word's "!" is its
  // value's. The hint says how to feed the node into `token`'s type.
  void hintBangEndedValue(const Token& token) {
    const std::string& setting = bangEnded_->text;
    const std::string value =
        setting.substr(bangEnded_->equals + 1, setting.size() - bangEnded_->equals - 2);
    const bool plain = std::none_of(value.begin(), value.end(),
                                    [](char c) { return isSpace(c) || c == '"' || c == '\\'; });
    pipeline_.hints.push_back(
        "(the \"!\" that ends " + quote(setting) +
        " is part of the value, since no space comes before it; to feed the node into " +
        quote(token.text) + ", write " + setting.substr(0, bangEnded_->equals + 1) +
        (plain ? value : quote(value)) + " ! " + std::string(token.text) + ")");
  }

  // After a word that was read: what the next word's hints need of it.
  void rememberWord(const Token& token) {
    previousSetting_.reset();
    bangEnded_.reset();
    if (token.equals != std::string::npos && !token.quoted) previousSetting_ = token;
    if (token.equals != std::string::npos && token.quoted && token.text.size() > token.equals + 2 &&
        token.text.back() == '!') {
      bangEnded_ = BangEndedSetting{std::string(token.text), token.equals};
    }
    previousWord_ = token.text;
  }

  // A link from the current endpoint to `to`.
  void link(const Endpoint& to) {
    const Endpoint& from = *current_;
    const std::size_t index = pipeline_.links.size();
    pipeline_.links.push_back({from.element, from.output, to.element});
    if (from.element == Endpoint::kByName) namedEnds_.push_back({index, false, from.name});
    if (to.element == Endpoint::kByName) namedEnds_.push_back({index, true, to.name});
  }

  // After a word that cannot follow an unquoted setting: the hint that the
  // shell may have split the setting's value (filename="my dir/a file.txt"
  // with its quotes taken away).
  void hintSplitValue(const Token& token) {
    if (!previousSetting_) return;
    const std::string_view setting = previousSetting_->text;
    const std::size_t equals = previousSetting_->equals;
    pipeline_.hints.push_back(
        "(if " + quote(token.text) + " belongs to the value of setting " +
        quote(setting.substr(0, equals)) +
        ", the shell split that value when it took its quotes away: put the whole pipeline "
        "in single quotes, as in '... " +
        std::string(setting.substr(0, equals + 1)) + "\"" +
        std::string(setting.substr(equals + 1)) + " " + std::string(token.text) + "\" ...')");
  }

  // Unnamed nodes are named after their type and the lowest count per type
  // that no node has as its name already. The named ones come first, in
  // pipeline order, so that the first name given twice is the one reported.
  // Then the links' ends that name their nodes are resolved.
  void nameNodes() {
    NameTable byName(pipeline_.elements);
    for (std::size_t i = 0; i < pipeline_.elements.size(); ++i) {
      if (named_[i] && !byName.insert(i)) {
        throw UsageError("two nodes are named " + quote(pipeline_.elements[i].name));
      }
    }
    std::map<std::string_view, std::size_t> perType;
    for (std::size_t i = 0; i < pipeline_.elements.size(); ++i) {
      ElementSpec& element = pipeline_.elements[i];
      if (named_[i]) continue;
      std::size_t& count = perType[element.typeName];
      do {
        element.name = element.typeName + std::to_string(count++);
      } while (byName.find(element.name) != NameTable::kEmpty);
      byName.insert(i);
    }
    for (const NamedEnd& end : namedEnds_) {
      const std::size_t found = byName.find(end.name);
      if (found == NameTable::kEmpty) throw UsageError("no node is named " + quote(end.name));
      LinkSpec& resolved = pipeline_.links[end.link];
      (end.to ? resolved.to : resolved.from) = found;
    }
  }

  std::string_view text_;
  PipelineSpec& pipeline_;
  std::vector<bool> named_;  // per element: given a name= setting
  std::vector<NamedEnd> namedEnds_;
  std::optional<Endpoint> current_;  // what the next "!" continues from
  bool linkPending_ = false;
  std::string previousWord_;
  // The word before, if it was an unquoted KEY=VALUE (a view into the text).
  std::optional<Token> previousSetting_;
  // The word before, if it was a bang-ended setting, for the hint at the
  // node type that may follow.
  std::optional<BangEndedSetting> bangEnded_;
};

void parseInto(std::string_view text, PipelineSpec& pipeline) {
  PipelineParser(text, pipeline).parse();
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
