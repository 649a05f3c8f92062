// The host's C++ classes for plugins: byte blocks, the settings schema of a
// node type and a node's settings. They are implemented by the host's
// interface library; a plugin uses them as it uses the C functions.
//
// Exceptions: schema and settings methods throw std::exception subclasses on
// failure (std::invalid_argument for an unknown or mistyped setting,
// std::runtime_error for anything else); ByteBlock throws std::bad_alloc.
#ifndef CORVEL_HOST_CLASSES_HPP
#define CORVEL_HOST_CLASSES_HPP

#include <cstdint>
#include <string>

#include "CorvelPluginInterface.h"

namespace Corvel {

// A CVPByteBlock that owns its bytes for its whole lifetime. Not copyable or
// movable as an object: its bytes move only through CVPmoveByteBlock.
class CVP_EXPORT ByteBlock : public CVPByteBlock {
 public:
  // A block of `size` bytes, uninitialised. Throws std::bad_alloc.
  explicit ByteBlock(std::uint64_t size);
  ~ByteBlock();
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;

  // Writable bytes, [data(), data() + size()); valid until resize or
  // destruction.
  std::uint8_t* data() const { return bytes; }
  std::uint64_t size() const { return length; }
  // Sets the size; bytes below min(old, new) size are kept. Throws
  // std::bad_alloc when growing past the allocation fails.
  void resize(std::uint64_t newSize);
};

namespace Plugin {

// Handles of one declared setting; they stay usable for as long as the node
// type exists.
class SchemaEntryString {
 public:
  SchemaEntryString(CVPSchema schema, std::uint32_t index) : schema_(schema), index_(index) {}

 private:
  // Identify the entry; string entries have no operations yet.
  [[maybe_unused]] CVPSchema schema_;
  [[maybe_unused]] std::uint32_t index_;
};

class CVP_EXPORT SchemaEntryInt {
 public:
  SchemaEntryInt(CVPSchema schema, std::uint32_t index) : schema_(schema), index_(index) {}
  // The host refuses values below `minimum` before any node is created.
  SchemaEntryInt setMinimum(int minimum);

 private:
  CVPSchema schema_;
  std::uint32_t index_;
};

// Declares a node type's settings, in declaration order. What is declared
// stays with the node type after the Schema object is gone.
class CVP_EXPORT Schema {
 public:
  explicit Schema(CVPSchema schema);
  ~Schema();  // NOLINT(performance-trivially-destructible): out of line in the host's library
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  SchemaEntryString addString(const std::string& name);
  SchemaEntryInt addInt(const std::string& name);

 private:
  CVPSchema schema_;
};

// Read access to a node's settings, as checked against its schema.
class CVP_EXPORT Settings {
 public:
  explicit Settings(CVPSettings settings);
  ~Settings();  // NOLINT(performance-trivially-destructible): out of line in the host's library
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  std::string getString(const std::string& name) const;
  int getInt(const std::string& name) const;

 private:
  CVPSettings settings_;
};

}  // namespace Plugin
}  // namespace Corvel

#endif  // CORVEL_HOST_CLASSES_HPP
