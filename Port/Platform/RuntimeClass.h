// The record of a class that can be made at run time from its record alone: its name, its
// schema, its base class's record and a function that makes a new object of it.
//
// Records are constants with static storage; nothing enters them in a list, so a class is
// made this way only by code that holds its record.
//
// Example:
//   const RuntimeClass& type = CThread::kRuntimeClass;
//   std::unique_ptr<FrameworkThread> worker = type.CreateObject();  // null when out of memory
#ifndef PORT_PLATFORM_RUNTIMECLASS_H
#define PORT_PLATFORM_RUNTIMECLASS_H

#include <cstdint>
#include <memory>

namespace port::platform {

class FrameworkThread;

class RuntimeClass {
 public:
  // Answers a new object, or null when there was no memory for it.
  using CreateFunction = std::unique_ptr<FrameworkThread> (*)();

  // The schema of a class whose objects are not stored and loaded.
  static constexpr std::uint32_t kNotSerialisable = 0xFFFF;

  constexpr RuntimeClass(const char* className, std::uint32_t schema, const RuntimeClass* base,
                         CreateFunction create)
      : className_(className), schema_(schema), base_(base), create_(create) {}
  RuntimeClass(const RuntimeClass&) = delete;
  RuntimeClass& operator=(const RuntimeClass&) = delete;

  const char* ClassName() const { return className_; }
  std::uint32_t Schema() const { return schema_; }
  // Null for a root class.
  const RuntimeClass* Base() const { return base_; }
  // Whether objects of this class can be made from the record.
  bool IsCreatable() const { return create_ != nullptr; }
  // A new object owned by the caller; null when the class has no creation function or
  // there was no memory.
  [[nodiscard]] std::unique_ptr<FrameworkThread> CreateObject() const;
  // Whether this class is `other` or derives from it.
  bool IsDerivedFrom(const RuntimeClass& other) const;

 private:
  const char* className_;
  std::uint32_t schema_;
  const RuntimeClass* base_;
  CreateFunction create_;
};

}  // namespace port::platform

#endif  // PORT_PLATFORM_RUNTIMECLASS_H
