/*
 * Owns one engine property table for its whole life and hands names and values over as C strings,
 * so text after an embedded zero byte does not reach the engine.
 */
#include "transferlib/engine/variable_table.h"

#include <new>

namespace Brevanto::Dvt {

VariableTable::VariableTable() : table_(prop_table_create()) {
  if (!table_) throw std::bad_alloc();
}

VariableTable::~VariableTable() { prop_table_free(table_); }

void VariableTable::set(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  prop_set(table_, name.c_str(), value.c_str());
}

void VariableTable::remove(const std::string& name) {
  if (!name.empty()) prop_delete(table_, name.c_str());
}

std::string VariableTable::get(const std::string& name) const {
  const char* value = prop_get(table_, name.c_str());
  // Copied, so the result outlives later changes to the table.
  return value ? std::string(value) : std::string();
}

bool VariableTable::has(const std::string& name) const {
  return prop_get(table_, name.c_str()) != nullptr;
}

}  // namespace Brevanto::Dvt
