#pragma once
// The five invoice fields read from every page, in column order, and their Japanese labels.
#include <map>
#include <string>
#include <vector>

#include "core/service/kelvora.h"

namespace tavilo {

extern const std::vector<FieldSpec> INVOICE_FIELDS;
extern const std::map<std::string, std::string> FIELD_LABELS_JA;

// The Japanese label of a field, or the field name itself when it has none.
std::string field_label(const std::string& name);

}  // namespace tavilo
