#pragma once

#include <string>

#include "engine/runtime/prop_table.h"

namespace Brevanto::Dvt {

// A transfer's configuration as named texts, kept in the engine property table
// that the engine session is created from. Empty names and values are never
// written, so a missing property and an empty one read the same.
class VariableTable {
 public:
  // The prefix of every engine property name.
  static constexpr char kEnginePrefix[] = PROP_ENGINE_PREFIX;

  VariableTable();
  virtual ~VariableTable();
  VariableTable(const VariableTable&) = delete;
  VariableTable& operator=(const VariableTable&) = delete;

  // Ignored when the name or the value is empty: the previous value stays.
  void set(const std::string& name, const std::string& value);
  // Empty text when the property does not exist.
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
  void remove(const std::string& name);

 protected:
  prop_table* table() const { return table_; }

 private:
  prop_table* table_;
};

}  // namespace Brevanto::Dvt
