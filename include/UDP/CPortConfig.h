// The host's configuration reader. The library calls it on the calling thread, during
// CreatePort and LoadConfig only, and never keeps a pointer to it or releases it. An
// exception the reader throws is not caught: it passes out of CreatePort or LoadConfig.
//
// Binary contract: slot N of this table is virtual-table entry N. There is no virtual
// destructor (the library never deletes a host object), so the destructor is protected.
#ifndef UDP_CPORTCONFIG_H
#define UDP_CPORTCONFIG_H

#include <cstdint>
#include <string>

class CPortConfig {
 public:
  // Slot 0: the value for `key`, or `def` when the reader holds none.
  virtual std::int32_t GetInt(const char* key, std::int32_t def) = 0;
  // Slot 1: never called by the library; it keeps its place in the table.
  virtual void ReservedSlot1() {}
  // Slot 2: the text for `key`, or `def` when the reader holds none.
  virtual std::string GetString(const char* key, const char* def) = 0;

 protected:
  CPortConfig() = default;
  CPortConfig(const CPortConfig&) = default;
  CPortConfig& operator=(const CPortConfig&) = default;
  ~CPortConfig() = default;
};

#endif  // UDP_CPORTCONFIG_H
