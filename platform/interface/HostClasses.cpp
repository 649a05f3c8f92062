// The stand-in host's C++ classes for plugins.
#include "CorvelHostClasses.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "BlockStorage.hpp"
#include "HostCalls.hpp"
#include "HostObjects.hpp"
#include "Quote.hpp"

namespace Corvel {
namespace {

using Host::enterHostFunction;
using Host::HostFunction;

// Turns an injected failure of a C++ method into the host's exception.
void enterMethod(HostFunction function) {
  // Counts the call as well as asking for an injected code, so each public method runs this before
  // its own work and a failure leaves the schema or settings untouched.
  const CVPError code = enterHostFunction(function);
  if (code == CVP_SUCCESS) return;
  const std::optional<std::string> pending = Host::takeLastErrorMessage();
  throw std::runtime_error(pending ? *pending : Host::codeDescription(code));
}

// Hands out a reference into the settings' own storage, so callers copy the value before they
// return. An unknown name throws here, which leaves getString and getInt to report only a value of
// the wrong type.
const std::variant<std::string, std::int32_t>& settingValue(const CVPSettings_& settings,
                                                            const std::string& name) {
  auto found = settings.values.find(name);
  if (found == settings.values.end()) {
    throw std::invalid_argument("no setting " + Host::quote(name));
  }
  return found->second;
}

}  // namespace

// A size of 0 takes no storage and leaves a null pointer with capacity 0, a state that resize must
// cope with.
ByteBlock::ByteBlock(std::uint64_t size) : CVPByteBlock{nullptr, 0, 0} {
  if (enterHostFunction(HostFunction::ByteBlockConstructor) != CVP_SUCCESS) throw std::bad_alloc();
  if (size == 0) return;
  bytes = Host::takeBlockStorage(size);
  capacity = length = size;
}

ByteBlock::~ByteBlock() {
  Host::destroyBlock(*this);
}

// Storage is replaced only when the new size exceeds the capacity. With capacity 100, resize(40)
// followed by resize(80) keeps the same buffer, and bytes 40 to 79 still hold their old contents.
// Growing past 100 moves the data, so pointers into the old buffer become invalid.
void ByteBlock::resize(std::uint64_t newSize) {
  if (enterHostFunction(HostFunction::ByteBlockResize) != CVP_SUCCESS) throw std::bad_alloc();
  if (newSize > capacity) {
    // The new buffer is taken before any member changes, so if this throws, the block still holds
    // its old data.
    std::uint8_t* grown = Host::takeBlockStorage(newSize);
    if (length != 0) std::memcpy(grown, bytes, length);
    // The old buffer goes back with its old capacity, so this must come before both members are
    // overwritten.
    Host::giveBlockStorage(bytes, capacity);
    bytes = grown;
    capacity = newSize;
  }
  length = newSize;
}

namespace Plugin {

// The entry finds its declaration by index rather than by pointer, because a later declaration may
// reallocate the list.
SchemaEntryInt SchemaEntryInt::setMinimum(int minimum) {
  enterMethod(HostFunction::SchemaEntryIntSetMinimum);
  schema_->settings.at(index_).minimum = minimum;
  return *this;
}

Schema::Schema(CVPSchema schema) : schema_(schema) {}

Schema::~Schema() = default;

namespace {

// Names are unique across both kinds, so an integer setting cannot reuse the name of a string one.
// The result is the position of the new declaration, 2 for the third, and stays right because
// declarations are only appended here.
std::uint32_t declare(CVPSchema schema, const std::string& name, Host::SettingKind kind) {
  if (name.empty()) throw std::invalid_argument("a setting needs a name");
  if (name == "name") throw std::invalid_argument("\"name\" names a node and is no setting");
  auto& settings = schema->settings;
  if (std::any_of(settings.begin(), settings.end(),
                  [&](const Host::SettingDeclaration& s) { return s.name == name; })) {
    throw std::invalid_argument("setting " + Host::quote(name) + " is already declared");
  }
  settings.push_back({name, kind, std::nullopt});
  return static_cast<std::uint32_t>(settings.size() - 1);
}

}  // namespace

SchemaEntryString Schema::addString(const std::string& name) {
  enterMethod(HostFunction::SchemaAddString);
  return {schema_, declare(schema_, name, Host::SettingKind::String)};
}

SchemaEntryInt Schema::addInt(const std::string& name) {
  enterMethod(HostFunction::SchemaAddInt);
  return {schema_, declare(schema_, name, Host::SettingKind::Int)};
}

Settings::Settings(CVPSettings settings) : settings_(settings) {}

Settings::~Settings() = default;

std::string Settings::getString(const std::string& name) const {
  enterMethod(HostFunction::SettingsGetString);
  if (const auto* text = std::get_if<std::string>(&settingValue(*settings_, name))) return *text;
  throw std::invalid_argument("setting " + Host::quote(name) + " is not a string");
}

int Settings::getInt(const std::string& name) const {
  enterMethod(HostFunction::SettingsGetInt);
  if (const auto* number = std::get_if<std::int32_t>(&settingValue(*settings_, name)))
    return *number;
  throw std::invalid_argument("setting " + Host::quote(name) + " is not an integer");
}

}  // namespace Plugin
}  // namespace Corvel
