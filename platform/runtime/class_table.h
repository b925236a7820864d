#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class KeyedUnarchiver;
class SecureCoding;

// A class that can be named in a file: its name as archives store it and the function
// that rebuilds an instance from an archive. Each archivable class keeps one of these as
// a static constant and registers it explicitly (usually at start-up):
//
//   static constexpr platform::ClassDescriptor kDescriptor{"VKStateMachine", &decode};
//     (declared after `decode`, which its initializer names)
//   platform::ClassTable::shared().registerClass(VKStateMachine::kDescriptor);
//
// `decode` answers the new object, or nullptr after calling coder.failWithError() (a
// nullptr without an error is reported as a decoding failure of the class).
struct ClassDescriptor {
  std::string_view name;
  std::shared_ptr<SecureCoding> (*decode)(KeyedUnarchiver& coder) = nullptr;
};

// The one place where a class name becomes a class. Nothing is ever looked up by a name
// the table does not hold. Thread-safe; entries are never removed, so a descriptor
// pointer from find() stays valid for the table's life.
class ClassTable {
 public:
  ClassTable() = default;
  ClassTable(const ClassTable&) = delete;
  ClassTable& operator=(const ClassTable&) = delete;

  // The process-wide table that the archivers use unless given another.
  static ClassTable& shared();

  // Registers a descriptor. Registering the same name and function again is harmless and
  // answers true; an empty name, a missing function, or a name already registered with a
  // different function answers false and changes nothing.
  bool registerClass(const ClassDescriptor& descriptor);

  const ClassDescriptor* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> classNames() const;

 private:
  struct Entry {
    std::string name;
    ClassDescriptor descriptor;  // its name views `name` above
  };
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

}  // namespace platform
